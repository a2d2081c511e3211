#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "crypto/openssl_cli_test_util.h"
#include "crypto/sha256.h"

namespace varnox::crypto {
namespace {

using testing::Openssl;

std::string Unhex(std::string_view h) { return *HexDecode(h); }

TEST(SHA256, KnownAnswersAndPieces) {
  EXPECT_EQ(HexEncode(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(300000, 'q');
  SHA256Stream s;
  for (size_t off = 0; off < big.size(); off += 7001) s.Update(std::string_view(big).substr(off, 7001));
  s.Update("");
  EXPECT_EQ(s.Finish(), SHA256(big));
}

// RFC 8032, section 7.1, TEST 1: the empty message.
TEST(Ed25519, RFC8032Test1) {
  std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string want = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  auto priv = Ed25519PrivateFromSeed(seed);
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 64u);
  EXPECT_EQ(priv->view().substr(32), pub);
  auto sig = Ed25519Sign(*priv, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, want);
  EXPECT_TRUE(Ed25519Verify(pub, "", want));
  EXPECT_FALSE(Ed25519Verify(pub, "x", want));
}

// Our signatures verify under openssl's raw-input Ed25519, and a flipped bit fails there too.
TEST(Ed25519, GeneratedKeysInteroperateWithOpenssl) {
  char tmpl[] = "/tmp/vx-ed25519-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto kp = Ed25519Generate();
  ASSERT_TRUE(kp);
  auto priv = Ed25519PrivateFromSeed(kp->seed.view());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->view().substr(32), kp->pub);
  std::string msg = "{\n  \"version\": \"1.2.3\"\n}\n";
  auto sig = Ed25519Sign(*priv, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(kp->pub, msg, *sig));

  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  };
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed prefix, then the 32 raw bytes.
  std::string spki = Unhex("302a300506032b6570032100") + kp->pub;
  std::string pub_der = write("pub.der", spki), msg_file = write("msg", msg);
  auto verify = [&](const std::string& s) {
    return Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub_der, "-keyform", "DER", "-rawin", "-in", msg_file,
                    "-sigfile", write("sig", s)});
  };
  auto ok = verify(*sig);
  EXPECT_EQ(ok.exit_code, 0) << ok.err << ok.out;
  std::string bad = *sig;
  bad[10] ^= 1;
  EXPECT_NE(verify(bad).exit_code, 0);

  // And openssl's key signs what we verify.
  auto gen = Openssl({"genpkey", "-algorithm", "ed25519", "-out", dir + "/o.pem"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto der = Openssl({"pkey", "-in", dir + "/o.pem", "-pubout", "-outform", "DER"});
  ASSERT_EQ(der.exit_code, 0);
  ASSERT_EQ(der.out.size(), 44u);
  auto osig = Openssl({"pkeyutl", "-sign", "-inkey", dir + "/o.pem", "-rawin", "-in", msg_file});
  ASSERT_EQ(osig.exit_code, 0) << osig.err;
  EXPECT_TRUE(Ed25519Verify(der.out.substr(12), msg, osig.out));
  std::filesystem::remove_all(dir);
}

TEST(Ed25519, WrongSizesAreRefused) {
  EXPECT_FALSE(Ed25519PrivateFromSeed(std::string(31, 'a')));
  EXPECT_FALSE(Ed25519Sign(SecretBytes(std::string(33, 'a')), "m"));
  EXPECT_FALSE(Ed25519Verify(std::string(31, 'a'), "m", std::string(64, 'b')));
  EXPECT_FALSE(Ed25519Verify(std::string(32, 'a'), "m", std::string(63, 'b')));
}

}  // namespace
}  // namespace varnox::crypto
