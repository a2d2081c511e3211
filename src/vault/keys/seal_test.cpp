#include "vault/keys/seal_internal.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "crypto/openssl_cli_test_util.h"
#include "vault/keys/init.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"

namespace varnox::vault {
namespace {

using crypto::testing::Openssl;
using testing::ModeOf;
using testing::ReadTestFile;

class SealTest : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    ASSERT_TRUE(paths_.Ensure());
  }
  // A keychain in memory that the seal uses as if HOME were a real account's.
  std::map<std::string, std::string>& FakeKeychain(bool fail_reads = false) {
    auto& kc = sealKeychain();
    kc.use = [] { return true; };
    kc.get = [this, fail_reads](std::string_view a) -> Result<SecretBytes> {
      if (fail_reads) return Fail("keychain: 读取失败: boom");
      auto it = items_.find(std::string(a));
      if (it == items_.end()) return Fail(keychain::ErrNotFound);
      return SecretBytes(it->second);
    };
    kc.set = [this](std::string_view a, std::string_view s) -> Status {
      items_[std::string(a)] = std::string(s);
      return Ok();
    };
    kc.del = [this](std::string_view a) -> Status {
      items_.erase(std::string(a));
      return Ok();
    };
    return items_;
  }
  void MakeProject(const std::string& p, bool env, bool seal) {
    std::filesystem::create_directories(root_ + "/vault/" + p);
    if (env) std::ofstream(root_ + "/vault/" + p + "/dek.env") << "env";
    if (seal) std::ofstream(root_ + "/vault/" + p + "/dek.seal") << "seal";
  }
  std::string Err(const Status& s) { return s ? "<ok>" : s.error().message(); }
  std::map<std::string, std::string> items_;
};

TEST_F(SealTest, PassAccountUsesTheCleanedRoot) {
  EXPECT_EQ(sealPassAccount(NewPaths("/x/root")), sealPassAccount(NewPaths("/x//root/")));
  EXPECT_EQ(sealPassAccount(NewPaths("/x/root")).size(), 22u);
  EXPECT_TRUE(sealPassAccount(NewPaths("/x/root")).starts_with("seal-pass-"));
  EXPECT_NE(sealPassAccount(NewPaths("/x/root")), sealPassAccount(NewPaths("/x/other")));
}

TEST_F(SealTest, PassFileUnderTemporaryHome) {
  auto p = sealPass(paths_, true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->size(), 32u);
  EXPECT_EQ(ReadTestFile(root_ + "/seal/.pass"), std::string(p->view()) + "\n");
  EXPECT_EQ(ModeOf(root_ + "/seal/.pass"), 0600u);
  EXPECT_EQ(sealPassLookup(paths_), *p);
  EXPECT_EQ(*sealPass(paths_, true), *p);  // not made twice
}

TEST_F(SealTest, PassFromEnvironmentIsNotStored) {
  EXPECT_EQ(sealPass(paths_, false).error().message(), "vault: 无封装私钥口令");
  setenv("VARNOX_SEAL_PASS", "env-pass", 1);
  EXPECT_EQ(sealPass(paths_, true)->view(), "env-pass");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/seal/.pass"));
}

TEST_F(SealTest, SharedKeychainPassIsCopiedToThisHome) {
  auto& items = FakeKeychain();
  items["seal-pass"] = "shared-pass";
  auto p = sealPass(paths_, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view(), "shared-pass");
  EXPECT_EQ(items[sealPassAccount(paths_)], "shared-pass");
}

TEST_F(SealTest, UnreadableKeychainItemIsNeverReplaced) {
  FakeKeychain(true);
  auto p = sealPass(paths_, true);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("vault: 读封装私钥口令失败（拒绝生成新口令以免覆盖）: "));
  EXPECT_TRUE(items_.empty());
}

TEST_F(SealTest, EnsureCreatesOnceAndRegisters) {
  ASSERT_TRUE(SealEnsure(paths_));
  EXPECT_TRUE(*SealStatus(paths_));
  std::string key = ReadTestFile(root_ + "/seal/seal.key");
  EXPECT_EQ(ModeOf(root_ + "/seal/seal.key"), 0600u);
  ASSERT_TRUE(SealEnsure(paths_));
  EXPECT_EQ(ReadTestFile(root_ + "/seal/seal.key"), key);
  auto keys = readKeys(paths_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, "seal-1");
  EXPECT_FALSE((*keys)[0].Rotatable);
  EXPECT_TRUE((*keys)[0].Note.empty());
}

TEST_F(SealTest, HalfPairIsNeverOverwritten) {
  std::ofstream(root_ + "/seal/seal.key") << "old private key";
  auto s = SealEnsure(paths_);
  ASSERT_FALSE(s);
  EXPECT_NE(Err(s).find("seal.key"), std::string::npos);
  EXPECT_EQ(ReadTestFile(root_ + "/seal/seal.key"), "old private key");
  EXPECT_FALSE(*SealStatus(paths_));
}

TEST_F(SealTest, WrapUnwrapAndCandidates) {
  ASSERT_TRUE(SealEnsure(paths_));
  SecretBytes dek(std::string(32, 'D'));
  auto ct = SealWrapDEK(paths_, dek);
  ASSERT_TRUE(ct);
  auto back = SealUnwrapDEK(paths_, *ct, "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, dek);
  auto wrong = SealUnwrapDEK(paths_, *ct, "not-the-pass");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("vault: 封装私钥口令错误或 dek.seal 不匹配: "));
  // With the stored pass gone, no candidate is left.
  std::string pass = ReadTestFile(root_ + "/seal/.pass");
  std::filesystem::remove(root_ + "/seal/.pass");
  EXPECT_EQ(SealUnwrapDEK(paths_, *ct, "").error().message(), "vault: 无可用的封装私钥口令");
  // The vault passphrase is the last candidate.
  pass.pop_back();
  SetPassphrase(pass);
  EXPECT_TRUE(SealUnwrapDEK(paths_, *ct, ""));
  SetPassphrase("something else");
  EXPECT_TRUE(SealUnwrapDEK(paths_, *ct, "")
                  .error()
                  .message()
                  .starts_with("vault: 封装密钥对无法解开本项目的 DEK（密钥对可能被替换）。"));
}

TEST_F(SealTest, RemoveRefusesWhileAProjectHasOnlyDekSeal) {
  ASSERT_TRUE(SealEnsure(paths_));
  MakeProject("a", true, true);
  MakeProject("only", false, true);
  MakeProject("zonly", false, true);
  EXPECT_EQ(Err(SealRemove(paths_)),
            "vault: 项目 [only zonly] 仅有 dek.seal（无 dek.env）。解除密钥对将导致无法解密，请先确认备份");
  EXPECT_TRUE(*SealStatus(paths_));
  std::filesystem::remove_all(root_ + "/vault/only");
  std::filesystem::remove_all(root_ + "/vault/zonly");
  MakeProject(".hidden", false, true);
  ASSERT_TRUE(SealRemove(paths_));
  for (const char* f : {"seal/seal.key", "seal/seal.pub", "seal/.pass", "vault/a/dek.seal", "vault/.hidden/dek.seal"})
    EXPECT_FALSE(std::filesystem::exists(root_ + "/" + f)) << f;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/vault/a/dek.env"));
  EXPECT_TRUE(KeyIsRevoked(paths_, "seal-1"));
  std::string revoked = "vault: 密钥 seal-1 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成";
  EXPECT_EQ(Err(SealEnsure(paths_)), revoked);
  EXPECT_EQ(SealWrapDEK(paths_, SecretBytes(std::string(32, 'D'))).error().message(), revoked);
  EXPECT_EQ(SealUnwrapDEK(paths_, "x", "p").error().message(), revoked);
}

TEST_F(SealTest, RemoveDropsSignaturesNothingCanCheckAnyMore) {
  ASSERT_TRUE(SealEnsure(paths_));
  MakeProject("a", true, true);
  MakeProject("b", true, false);
  std::ofstream(root_ + "/vault/a/vault.sig") << "sig";
  ASSERT_TRUE(SealRemove(paths_));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/vault/a/vault.sig"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/vault/b/dek.env"));
  auto removed = testing::AuditEvents(root_, "vault-sig-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["project"], "a");
  EXPECT_EQ(removed[0]["reason"], "seal-remove");
}

TEST_F(SealTest, RemoveRefusesWhenTheVaultCannotBeListed) {
  ASSERT_TRUE(SealEnsure(paths_));
  std::filesystem::remove_all(root_ + "/vault");
  std::ofstream(root_ + "/vault") << "not a folder";
  auto s = SealRemove(paths_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("vault: 无法列出项目，拒绝解除密钥对: ")) << s.error().message();
  EXPECT_TRUE(*SealStatus(paths_));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/seal/seal.key"));
  EXPECT_FALSE(KeyIsRevoked(paths_, "seal-1"));
}

TEST_F(SealTest, InitBackFillsDekSealForExistingProjects) {
  ASSERT_TRUE(InitMaster(paths_));
  auto master = loadMaster(paths_);
  ASSERT_TRUE(master);
  SecretBytes dek(std::string(32, 'P'));
  auto env = crypto::WrapEnvelope(dek.view(), master->view(), 0, 210000, std::string(16, 's'));
  std::filesystem::create_directories(root_ + "/vault/p");
  std::ofstream(root_ + "/vault/p/dek.env", std::ios::binary) << *env;
  ASSERT_TRUE(SealRemove(paths_));
  // A fresh pair can only come from SealInit itself now (seal-1 stays revoked for SealEnsure).
  ASSERT_TRUE(SealInit(paths_, ""));
  auto back = SealUnwrapDEK(paths_, ReadTestFile(root_ + "/vault/p/dek.seal"), "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, dek);
}

// The seal's formats are the standard ones: the openssl tool opens dek.seal with seal.key
// and checks vault.sig with seal.pub.
TEST_F(SealTest, InteroperatesWithOpensslPkeyutl) {
  ASSERT_TRUE(SealEnsure(paths_));
  std::string pass = ReadTestFile(root_ + "/seal/.pass");
  pass.pop_back();
  SecretBytes dek(std::string("0123456789abcdef0123456789ABCDEF"));
  auto ct = SealWrapDEK(paths_, dek);
  ASSERT_TRUE(ct);
  ASSERT_TRUE(SaveSealWrapped(paths_, "demo", *ct));
  std::string sealFile = root_ + "/vault/demo/dek.seal";
  EXPECT_EQ(ModeOf(sealFile), 0600u);
  auto dec =
      Openssl({"pkeyutl", "-decrypt", "-inkey", root_ + "/seal/seal.key", "-passin", "pass:" + pass, "-in", sealFile});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.out, std::string(dek.view()));

  // openssl encrypts, the seal decrypts.
  std::string plainFile = root_ + "/plain.bin", osslCt = root_ + "/ossl.seal";
  std::ofstream(plainFile, std::ios::binary) << std::string(32, 'Z');
  auto enc =
      Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", root_ + "/seal/seal.pub", "-in", plainFile, "-out", osslCt});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  auto mine = SealUnwrapDEK(paths_, ReadTestFile(osslCt), "");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->view(), std::string(32, 'Z'));

  // The vault-hash signature: SM2 over SM3(vault hash text), verified by openssl as a digest.
  std::string vaultHash = std::string(64, 'a');
  std::string digest = crypto::SM3(vaultHash);
  auto sig = SealSign(paths_, "", digest);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(SealVerify(paths_, digest, *sig));
  std::string dgstFile = root_ + "/dgst.bin", sigFile = root_ + "/vault.sig";
  std::ofstream(dgstFile, std::ios::binary) << digest;
  std::ofstream(sigFile, std::ios::binary) << *sig;
  auto ver = Openssl(
      {"pkeyutl", "-verify", "-pubin", "-inkey", root_ + "/seal/seal.pub", "-in", dgstFile, "-sigfile", sigFile});
  EXPECT_EQ(ver.exit_code, 0) << ver.out << ver.err;
  std::string otherDigest = crypto::SM3("other");
  std::ofstream(dgstFile, std::ios::binary) << otherDigest;
  EXPECT_NE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", root_ + "/seal/seal.pub", "-in", dgstFile, "-sigfile",
                     sigFile})
                .exit_code,
            0);
  // openssl signs the digest, the seal verifies.
  std::ofstream(dgstFile, std::ios::binary) << digest;
  auto osig = Openssl({"pkeyutl", "-sign", "-inkey", root_ + "/seal/seal.key", "-passin", "pass:" + pass, "-in",
                       dgstFile, "-out", sigFile});
  ASSERT_EQ(osig.exit_code, 0) << osig.err;
  EXPECT_TRUE(SealVerify(paths_, digest, ReadTestFile(sigFile)));
}

}  // namespace
}  // namespace varnox::vault
