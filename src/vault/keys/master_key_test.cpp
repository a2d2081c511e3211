#include "vault/keys/master_key_internal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/key_registry_internal.h"

namespace varnox::vault {
namespace {

using testing::ReadTestFile;

class MasterKeyTest : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    ASSERT_TRUE(paths_.Ensure());
    master_ = SecretBytes(std::string(32, 'M'));
  }
  void WriteMaster(const std::string& data) { std::ofstream(root_ + "/master.vxk", std::ios::binary) << data; }
  // master.vxk of kind 0 under kek.
  void KeychainWrapped(const std::string& kek) {
    auto env = crypto::WrapEnvelope(master_.view(), kek, 0, 210000, std::string(16, 's'));
    ASSERT_TRUE(env);
    WriteMaster(*env);
  }
  void PassphraseWrapped(const std::string& pass, uint32_t iters = 210000) {
    std::string salt(16, 'p');
    SecretBytes kek = crypto::PBKDF2SM3(pass, salt, iters, 32);
    auto env = crypto::WrapEnvelope(master_.view(), kek.view(), 1, iters, salt);
    ASSERT_TRUE(env);
    WriteMaster(*env);
  }
  std::string ErrOf(const Result<SecretBytes>& r) { return r ? "<ok>" : r.error().message(); }
  SecretBytes master_;
};

const char* kPassMsg = "vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试";

TEST_F(MasterKeyTest, AccountDependsOnRootTextExactly) {
  std::string a = kcAccount(NewPaths("/x/root"));
  std::string b = kcAccount(NewPaths("/x/root/"));
  EXPECT_TRUE(a.starts_with("master-kek-"));
  EXPECT_EQ(a.size(), 27u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, "master-kek-" + HexEncode(crypto::SM3("/x/root").substr(0, 8)));
}

TEST_F(MasterKeyTest, KeychainKEKOpens) {
  std::string kek(32, 'K');
  KeychainWrapped(kek);
  ASSERT_TRUE(keychainSetKEK(paths_, SecretBytes(kek)));
  auto m = loadMaster(paths_);
  ASSERT_TRUE(m) << ErrOf(m);
  EXPECT_EQ(*m, master_);
}

TEST_F(MasterKeyTest, KEKSources) {
  std::string kek(32, 'K');
  struct Case {
    std::string name;
    std::string keychain_b64;  // empty: no item
    std::string dot_kek;       // empty: no file
    std::string want;          // "<ok>" or the error
  } cases[] = {
      {"31-byte item beats a valid .kek", Base64Encode(std::string(31, 'K')), kek, "vault: 钥匙串 KEK 损坏"},
      {"item not base64", "%%%", "", "vault: 钥匙串 KEK 损坏"},
      {"legacy .kek of 32 bytes", "", kek, "<ok>"},
      {"legacy .kek of 33 bytes", "", kek + "x", kPassMsg},
      {"nothing at all", "", "", kPassMsg},
  };
  KeychainWrapped(kek);
  for (const auto& c : cases) {
    (void)keychainDeleteKEK(paths_);
    std::filesystem::remove(root_ + "/.kek");
    if (!c.keychain_b64.empty()) {
      ASSERT_TRUE(keychain::Set("varnox", kcAccount(paths_), c.keychain_b64));
    }
    if (!c.dot_kek.empty()) std::ofstream(root_ + "/.kek", std::ios::binary) << c.dot_kek;
    EXPECT_EQ(ErrOf(loadMaster(paths_)), c.want) << c.name;
  }
}

TEST_F(MasterKeyTest, PassphraseMode) {
  PassphraseWrapped("right passphrase");
  SetPassphrase("right passphrase");
  auto m = loadMaster(paths_);
  ASSERT_TRUE(m) << ErrOf(m);
  EXPECT_EQ(*m, master_);
  SetPassphrase("wrong passphrase");
  EXPECT_EQ(ErrOf(loadMaster(paths_)), kPassMsg);
  EXPECT_TRUE(Is(loadMasterWithProvider(paths_, "wrong passphrase").error(), crypto::ErrMAC));
  EXPECT_TRUE(loadMasterWithProvider(paths_, "right passphrase"));
}

TEST_F(MasterKeyTest, HeaderChecksOfPassphraseRoute) {
  std::string kek(32, 'K');
  KeychainWrapped(kek);
  std::string good = ReadTestFile(root_ + "/master.vxk");
  ASSERT_TRUE(keychainSetKEK(paths_, SecretBytes(kek)));
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"13 bytes", good.substr(0, 13), "vault: master 信封损坏"},
      {"iterations 0", good.substr(0, 9) + std::string("\0\0\0\0", 4) + good.substr(13), "vault: 迭代数异常 0"},
      {"iterations 5000001", good.substr(0, 9) + std::string("\x00\x4c\x4b\x41", 4) + good.substr(13),
       "vault: 迭代数异常 5000001"},
      {"salt past the end", good.substr(0, 13) + "\xff" + "abc", crypto::ErrShort.message()},
  };
  for (const auto& c : cases) {
    WriteMaster(c.file);
    EXPECT_EQ(ErrOf(loadMasterWithProvider(paths_, "some passphrase")), c.want) << c.name;
  }
  // Through loadMaster a bad header only costs the passphrase route; the keychain opens it.
  WriteMaster(cases[1].file);
  SetPassphrase("some passphrase");
  auto m = loadMaster(paths_);
  EXPECT_EQ(ErrOf(m), "crypto: 信封 KDF 迭代数异常: 0");  // the envelope's own check
}

TEST_F(MasterKeyTest, RevokedMasterRefusesEvenTheRightPassphrase) {
  PassphraseWrapped("right passphrase");
  SetPassphrase("right passphrase");
  ASSERT_TRUE(UpsertKey(paths_, testing::Rec("master-1", "master", "", 1, true)));
  std::string want = "vault: 密钥 master-1 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成";
  EXPECT_EQ(ErrOf(loadMaster(paths_)), want);
  EXPECT_EQ(ErrOf(loadMasterWithProvider(paths_, "right passphrase")), want);
}

TEST_F(MasterKeyTest, MissingFileIsReturnedAsIs) {
  auto m = loadMaster(paths_);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("master.vxk"), std::string::npos);
}

}  // namespace
}  // namespace varnox::vault
