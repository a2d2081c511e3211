#include "crypto/sm2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/crypto.h"
#include "crypto/openssl_cli_test_util.h"

namespace varnox::crypto {
namespace {

using ::testing::HasSubstr;
using testing::Openssl;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Expect(const testing::CliResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// One key pair for the whole suite: key generation and every key load run PBKDF2.
class SM2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vx-sm2-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    priv_ = dir_ + "/seal.key";
    pub_ = dir_ + "/seal.pub";
    ASSERT_TRUE(SM2KeygenPEM(priv_, pub_, kPass));
    pub_der_ = Expect(Openssl({"pkey", "-pubin", "-in", pub_, "-outform", "DER"}));
    // ECPrivateKey: 30 77 02 01 01 04 20 <d>.
    priv_der_ = Expect(Openssl({"pkey", "-in", priv_, "-passin", "pass:" + kPass, "-outform", "DER"}));
    ASSERT_GE(priv_der_.size(), 39u);
    ASSERT_EQ(priv_der_.substr(5, 2), "\x04\x20");
    scalar_ = priv_der_.substr(7, 32);
    priv_pk8_der_ =
        Expect(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", priv_, "-passin", "pass:" + kPass, "-outform", "DER"}));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string File(const std::string& name, std::string_view data) {
    std::string p = Path(name);
    WriteAll(p, data);
    return p;
  }

  static inline const std::string kPass = "seal pass 1";
  static inline std::string dir_, priv_, pub_, pub_der_, priv_der_, priv_pk8_der_, scalar_;
};

TEST_F(SM2Test, KeyFiles) {
  struct stat st {};
  ASSERT_EQ(::stat(priv_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll(priv_), StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadAll(pub_), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  // PBES2 with SM4-CBC, and an SM2 key inside.
  std::string parsed = Expect(Openssl({"asn1parse", "-in", priv_}));
  EXPECT_THAT(parsed, HasSubstr(":PBES2"));
  EXPECT_THAT(parsed, HasSubstr(":sm4-cbc"));
  std::string text = Expect(Openssl({"pkey", "-in", priv_, "-passin", "pass:" + kPass, "-noout", "-text"}));
  EXPECT_THAT(text, HasSubstr("SM2"));
}

TEST_F(SM2Test, KeygenModesAndFailures) {
  // A private key path that already exists with a wide mode ends at 0600.
  std::string priv = File("wide.key", "old"), pub = Path("wide.pub");
  ::chmod(priv.c_str(), 0644);
  ASSERT_TRUE(SM2KeygenPEM(priv, pub, ""));
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty pass is the empty password, for us and for openssl.
  EXPECT_TRUE(SM2PublicRawFromPEM(priv, ""));
  EXPECT_FALSE(SM2PublicRawFromPEM(priv, "x"));
  Expect(Openssl({"pkey", "-in", priv, "-passin", "pass:", "-noout"}));

  struct Case {
    std::string name, priv, pub, pass;
  };
  Case cases[] = {
      {"missing directory", Path("none/k.key"), Path("k.pub"), "p"},
      {"public path unwritable", Path("ok.key"), Path("none/k.pub"), "p"},
      {"NUL in the pass", Path("n.key"), Path("n.pub"), std::string("p\0q", 3)},
      {"NUL in a path", Path("n.key") + std::string(1, '\0') + "x", Path("n.pub"), "p"},
  };
  for (auto& c : cases) {
    auto st = SM2KeygenPEM(c.priv, c.pub, c.pass);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "crypto: sm2 keygen/pem failed") << c.name;
  }
  EXPECT_FALSE(fs::exists(Path("ok.key")));
}

// Never half a pair: the public key (written 0600, last) failing takes the private key back
// out, so a later key generation is not refused by a lone private key.
TEST_F(SM2Test, KeygenWritesAWholePairOrNone) {
  ::umask(022);
  std::string priv = Path("pair.key"), pub = Path("pair.pub");
  fs::create_directories(pub);  // nothing can be renamed over a folder
  ASSERT_FALSE(SM2KeygenPEM(priv, pub, "p"));
  EXPECT_FALSE(fs::exists(priv));
  EXPECT_TRUE(fs::is_directory(pub));
  fs::remove(pub);
  ASSERT_TRUE(SM2KeygenPEM(priv, pub, "p"));
  struct stat st {};
  ASSERT_EQ(::stat(pub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

TEST_F(SM2Test, EncryptDecryptRoundTrip) {
  for (size_t len : {1, 16, 32, 255, 1000}) {
    std::string pt(len, static_cast<char>('a' + len % 26));
    auto ct = SM2EncryptPEM(pub_, pt);
    ASSERT_TRUE(ct) << ct.error().message();
    EXPECT_EQ(static_cast<uint8_t>((*ct)[0]), 0x30);  // DER SEQUENCE
    EXPECT_LE(ct->size(), len + 256);
    auto back = SM2DecryptPEM(priv_, kPass, *ct);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->view(), pt);
  }
}

TEST_F(SM2Test, CiphertextsInteroperateWithOpenssl) {
  std::string dek(32, '\x42');
  // openssl -> us
  std::string theirs = Expect(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub_}, dek));
  auto back = SM2DecryptPEM(priv_, kPass, theirs);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->view(), dek);
  // us -> openssl
  auto ours = SM2EncryptPEM(pub_, dek);
  ASSERT_TRUE(ours);
  EXPECT_EQ(Expect(Openssl({"pkeyutl", "-decrypt", "-inkey", priv_, "-passin", "pass:" + kPass}, *ours)), dek);
  // The DER is the standard structure: SEQUENCE { x, y, C3 hash, C2 data }.
  std::string parsed = Expect(Openssl({"asn1parse", "-inform", "DER"}, *ours));
  EXPECT_THAT(parsed, HasSubstr("l=  32 prim: OCTET STRING"));
  EXPECT_EQ(std::count(parsed.begin(), parsed.end(), '\n'), 5);
}

TEST_F(SM2Test, DecryptFailures) {
  auto ct = SM2EncryptPEM(pub_, std::string(32, 'k'));
  ASSERT_TRUE(ct);
  std::string flipped_tail = *ct, flipped_hash = *ct;
  flipped_tail.back() ^= 1;                     // C2
  flipped_hash[flipped_hash.size() - 40] ^= 1;  // inside C3
  struct Case {
    std::string name, path, pass, ct, text;
  };
  Case cases[] = {
      // The empty ciphertext is refused before the key file is looked at.
      {"empty", Path("missing.key"), kPass, "", "crypto: 密文为空"},
      {"wrong pass", priv_, "seal pass 2", *ct, "crypto: sm2 decrypt failed"},
      {"empty pass", priv_, "", *ct, "crypto: sm2 decrypt failed"},
      {"pass with NUL", priv_, kPass + std::string(1, '\0'), *ct, "crypto: sm2 decrypt failed"},
      {"missing key file", Path("missing.key"), kPass, *ct, "crypto: sm2 decrypt failed"},
      {"public key as private", pub_, kPass, *ct, "crypto: sm2 decrypt failed"},
      {"garbage", priv_, kPass, "not DER at all", "crypto: sm2 decrypt failed"},
      {"changed data", priv_, kPass, flipped_tail, "crypto: sm2 decrypt failed"},
      {"changed hash", priv_, kPass, flipped_hash, "crypto: sm2 decrypt failed"},
      {"trailing byte", priv_, kPass, *ct + "x", "crypto: sm2 decrypt failed"},
  };
  for (auto& c : cases) {
    auto r = SM2DecryptPEM(c.path, c.pass, c.ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  auto enc = SM2EncryptPEM(Path("missing.pub"), "x");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "crypto: sm2 encrypt failed");
  enc = SM2EncryptPEM(priv_, "x");  // not a public key file
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "crypto: sm2 encrypt failed");
}

TEST_F(SM2Test, DecryptRawKeyForms) {
  auto ct = SM2EncryptPEM(pub_, "legacy data key, 32 bytes long!!");
  ASSERT_TRUE(ct);
  struct Case {
    std::string name, key;
  };
  Case ok[] = {{"ECPrivateKey DER", priv_der_}, {"PKCS#8 DER", priv_pk8_der_}, {"32-byte scalar", scalar_}};
  for (auto& c : ok) {
    auto r = SM2DecryptRaw(c.key, *ct);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->view(), "legacy data key, 32 bytes long!!") << c.name;
  }
  std::string other_scalar = scalar_;
  other_scalar[31] ^= 1;
  Case bad[] = {
      {"zero scalar", std::string(32, '\0')},
      {"scalar above the order", std::string(32, '\xff')},
      {"another scalar", other_scalar},
      {"31 bytes", scalar_.substr(0, 31)},
      {"33 bytes", scalar_ + "x"},
      {"DER with a trailing byte", priv_der_ + "x"},
      {"public key DER", pub_der_},
  };
  for (auto& c : bad) {
    auto r = SM2DecryptRaw(c.key, *ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "crypto: sm2 decrypt raw failed") << c.name;
  }
  for (auto [key, data] : {std::pair<std::string, std::string>{"", *ct}, {scalar_, ""}}) {
    auto r = SM2DecryptRaw(key, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "crypto: empty");
  }
}

TEST_F(SM2Test, DigestSignatures) {
  std::string dgst = SM3("vault hash");
  auto sig = SM2SignPEM(priv_, kPass, dgst);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_LE(sig->size(), 128u);
  EXPECT_EQ(static_cast<uint8_t>((*sig)[0]), 0x30);
  EXPECT_TRUE(SM2VerifyPEM(pub_, dgst, *sig));

  // openssl pkeyutl signs and verifies the 32 input bytes as the digest, without Z.
  std::string dgst_file = File("dgst", dgst), sig_file = File("sig", *sig);
  std::string out =
      Expect(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub_, "-in", dgst_file, "-sigfile", sig_file}));
  EXPECT_THAT(out, HasSubstr("Signature Verified Successfully"));
  std::string theirs =
      Expect(Openssl({"pkeyutl", "-sign", "-inkey", priv_, "-passin", "pass:" + kPass, "-in", dgst_file}));
  EXPECT_TRUE(SM2VerifyPEM(pub_, dgst, theirs));

  std::string other = dgst;
  other[0] ^= 1;
  std::string bad_sig = *sig;
  bad_sig[bad_sig.size() - 1] ^= 1;
  struct Case {
    std::string name, path, dgst, sig, text;
  };
  Case cases[] = {
      {"31-byte digest", pub_, dgst.substr(0, 31), *sig, "crypto: dgst must be 32"},
      {"33-byte digest, empty signature", pub_, dgst + "x", "", "crypto: dgst must be 32"},
      {"empty signature", pub_, dgst, "", "crypto: 签名为空"},
      {"other digest", pub_, other, *sig, "crypto: sm2 verify failed"},
      {"changed signature", pub_, dgst, bad_sig, "crypto: sm2 verify failed"},
      {"trailing byte", pub_, dgst, *sig + std::string(1, '\0'), "crypto: sm2 verify failed"},
      {"garbage signature", pub_, dgst, "0123", "crypto: sm2 verify failed"},
      {"missing key", Path("missing.pub"), dgst, *sig, "crypto: sm2 verify failed"},
      {"private key file", priv_, dgst, *sig, "crypto: sm2 verify failed"},
  };
  for (auto& c : cases) {
    auto st = SM2VerifyPEM(c.path, c.dgst, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.text) << c.name;
  }
  for (auto [d, pass, text] :
       {std::tuple<std::string, std::string, std::string>{dgst.substr(0, 31), kPass, "crypto: dgst must be 32"},
        {dgst, "wrong", "crypto: sm2 sign failed"},
        {dgst, "", "crypto: sm2 sign failed"}}) {
    auto s = SM2SignPEM(priv_, pass, d);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), text);
  }
}

TEST_F(SM2Test, ZASignatures) {
  std::string msg = "app bundle manifest";
  auto sig = SM2SignPEMZA(priv_, kPass, msg);
  ASSERT_TRUE(sig) << sig.error().message();
  auto raw = SM2PublicRawFromPEM(priv_, kPass);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 65u);
  EXPECT_EQ((*raw)[0], '\x04');
  // The same point as the public key file (the DER ends with it).
  EXPECT_EQ(pub_der_.substr(pub_der_.size() - 65), *raw);

  for (const std::string& pub : {*raw, raw->substr(1), pub_der_})
    EXPECT_TRUE(SM2VerifyRawPubZA(pub, msg, *sig)) << pub.size();
  // Z is in: it is not a digest signature of SM3(message).
  EXPECT_FALSE(SM2VerifyPEM(pub_, SM3(msg), *sig));

  // openssl dgst with the standard signer ID agrees both ways.
  std::string msg_file = File("msg", msg), sig_file = File("zsig", *sig);
  std::string out = Expect(Openssl(
      {"dgst", "-sm3", "-verify", pub_, "-signature", sig_file, "-sigopt", "distid:1234567812345678", msg_file}));
  EXPECT_THAT(out, HasSubstr("Verified OK"));
  std::string theirs = Expect(Openssl(
      {"dgst", "-sm3", "-sign", priv_, "-passin", "pass:" + kPass, "-sigopt", "distid:1234567812345678", msg_file}));
  EXPECT_TRUE(SM2VerifyRawPubZA(*raw, msg, theirs));
  // A signature made under another signer ID does not verify.
  std::string other_id = Expect(Openssl(
      {"dgst", "-sm3", "-sign", priv_, "-passin", "pass:" + kPass, "-sigopt", "distid:1234567812345679", msg_file}));
  EXPECT_FALSE(SM2VerifyRawPubZA(*raw, msg, other_id));

  // The empty message signs; openssl checks it (our verifier refuses empty input).
  auto empty_sig = SM2SignPEMZA(priv_, kPass, "");
  ASSERT_TRUE(empty_sig);
  out = Expect(Openssl({"dgst", "-sm3", "-verify", pub_, "-signature", File("esig", *empty_sig), "-sigopt",
                        "distid:1234567812345678", File("empty", "")}));
  EXPECT_THAT(out, HasSubstr("Verified OK"));

  auto wrong = SM2SignPEMZA(priv_, "wrong", msg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "crypto: sm2 ZA sign failed");
}

TEST_F(SM2Test, ZAVerifyRefusals) {
  std::string msg = "bundle";
  auto sig = SM2SignPEMZA(priv_, kPass, msg);
  auto raw = SM2PublicRawFromPEM(priv_, kPass);
  ASSERT_TRUE(sig && raw);
  std::string off_curve = *raw;
  off_curve[64] ^= 1;
  std::string no_prefix_65 = *raw;
  no_prefix_65[0] = 0x05;
  std::string p256_der = Expect(Openssl(
      {"pkey", "-pubout", "-outform", "DER", "-in",
       File("p256.pem", Expect(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"})))}));
  struct Case {
    std::string name, pub, msg, sig, text;
  };
  Case cases[] = {
      {"empty key", "", msg, *sig, "crypto: empty"},
      {"empty message", *raw, "", *sig, "crypto: empty"},
      {"empty signature", *raw, msg, "", "crypto: empty"},
      {"other message", *raw, "bundlE", *sig, "crypto: rawpub ZA verify failed"},
      {"point off the curve", off_curve, msg, *sig, "crypto: rawpub ZA verify failed"},
      {"65 bytes without 0x04", no_prefix_65, msg, *sig, "crypto: rawpub ZA verify failed"},
      {"63 bytes", raw->substr(2), msg, *sig, "crypto: rawpub ZA verify failed"},
      {"zero point", std::string(64, '\0'), msg, *sig, "crypto: rawpub ZA verify failed"},
      {"P-256 key", p256_der, msg, *sig, "crypto: rawpub ZA verify failed"},
      {"DER with a trailing byte", pub_der_ + "x", msg, *sig, "crypto: rawpub ZA verify failed"},
      {"garbage signature", *raw, msg, "\x30\x02\x05\x00", "crypto: rawpub ZA verify failed"},
  };
  for (auto& c : cases) {
    auto st = SM2VerifyRawPubZA(c.pub, c.msg, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.text) << c.name;
  }
}

TEST_F(SM2Test, PublicPointOfEveryForm) {
  auto raw = SM2PublicRawFromPEM(priv_, kPass);
  ASSERT_TRUE(raw);
  std::string pem = ReadAll(pub_);
  std::string p256_pem = Expect(Openssl(
      {"pkey", "-pubout", "-in",
       File("p256b.pem", Expect(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"})))}));
  for (const std::string& form : {pem, pub_der_, *raw, raw->substr(1), "\n" + pem + "\n"}) {
    auto point = SM2PublicPoint(form);
    ASSERT_TRUE(point) << form.size();
    EXPECT_EQ(*point, *raw);
  }
  std::string off_curve = *raw;
  off_curve[64] ^= 1;
  for (const std::string& bad : {std::string(), off_curve, raw->substr(2), p256_pem, pem.substr(0, 40),
                                 std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")})
    EXPECT_FALSE(SM2PublicPoint(bad)) << bad.size();
}

TEST_F(SM2Test, PassMustMatchForEveryPrivateKeyUse) {
  auto ct = SM2EncryptPEM(pub_, "x");
  ASSERT_TRUE(ct);
  std::string dgst(32, 'd');
  for (std::string pass : {std::string("seal pass 2"), std::string(""), std::string("seal pass"), kPass + " "}) {
    EXPECT_EQ(SM2DecryptPEM(priv_, pass, *ct).error().message(), "crypto: sm2 decrypt failed");
    EXPECT_EQ(SM2SignPEM(priv_, pass, dgst).error().message(), "crypto: sm2 sign failed");
    EXPECT_EQ(SM2SignPEMZA(priv_, pass, "m").error().message(), "crypto: sm2 ZA sign failed");
    EXPECT_EQ(SM2PublicRawFromPEM(priv_, pass).error().message(), "crypto: export raw pubkey failed");
  }
}

TEST_F(SM2Test, KeyFilesMadeByOpensslWork) {
  std::string priv = Path("cli.key"), pub = Path("cli.pub");
  Expect(Openssl({"genpkey", "-algorithm", "SM2", "-sm4-cbc", "-pass", "pass:pw", "-out", priv}));
  Expect(Openssl({"pkey", "-in", priv, "-passin", "pass:pw", "-pubout", "-out", pub}));
  std::string dgst = SM3("x");
  auto sig = SM2SignPEM(priv, "pw", dgst);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(SM2VerifyPEM(pub, dgst, *sig));
  auto ct = SM2EncryptPEM(pub, "k");
  ASSERT_TRUE(ct);
  EXPECT_EQ(SM2DecryptPEM(priv, "pw", *ct)->view(), "k");
  auto raw = SM2PublicRawFromPEM(priv, "pw");
  auto zsig = SM2SignPEMZA(priv, "pw", "m");
  ASSERT_TRUE(raw && zsig);
  EXPECT_TRUE(SM2VerifyRawPubZA(*raw, "m", *zsig));
}

TEST_F(SM2Test, ForeignKeyFilesAreRefused) {
  // A P-256 key pair in the same file formats is not an SM2 key.
  std::string priv = Path("p256.key"), pub = Path("p256.pub");
  Expect(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-sm4-cbc", "-pass", "pass:pw",
                  "-out", priv}));
  Expect(Openssl({"pkey", "-in", priv, "-passin", "pass:pw", "-pubout", "-out", pub}));
  EXPECT_FALSE(SM2SignPEM(priv, "pw", std::string(32, 'd')));
  EXPECT_FALSE(SM2PublicRawFromPEM(priv, "pw"));
  EXPECT_FALSE(SM2EncryptPEM(pub, "x"));
  // An unencrypted SM2 private key is not the key file format either.
  std::string plain = Path("plain.key");
  Expect(Openssl({"genpkey", "-algorithm", "SM2", "-out", plain}));
  EXPECT_FALSE(SM2PublicRawFromPEM(plain, ""));
}

}  // namespace
}  // namespace varnox::crypto
