#include "vault/keys/legacy_recovery_internal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/keychain_store.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/legacy_fixture.h"

namespace varnox::vault {
namespace {

namespace fx = legacyfixture;
using testing::ReadTestFile;

class LegacyRecoveryTest : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    // The older keychain items live in a login-keychain stand-in of this test only.
    setenv(platform::kKeychainDirEnv, (base_ + "/login-keychain").c_str(), 1);
    auto p = fx::MakeSM2();
    ASSERT_TRUE(p);
    pair_.emplace(std::move(*p));
  }
  void TearDown() override {
    unsetenv(platform::kKeychainDirEnv);
    KeyHome::TearDown();
  }
  void AddLegacyItem(const std::string& service, const std::string& account, const std::string& secret) {
    auto r = platform::Run({.argv = {platform::ToolPath(platform::Tool::Security), "add-generic-password", "-s",
                                     service, "-a", account, "-w", secret, "-U"},
                            .stdin_data = {},
                            .timeout = std::chrono::seconds(10),
                            .env = {},
                            .cwd = {}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }
  // Project p's dek.seal: the DEK encrypted to the legacy key, raw or as hex text.
  void SealDEK(const std::string& p, const std::string& dek, bool hex = false) {
    auto ct = fx::Encrypt(*pair_, dek);
    ASSERT_TRUE(ct);
    fx::WriteBytes(root_ + "/vault/" + p + "/dek.seal", hex ? "  " + HexEncode(*ct) + "\n" : *ct);
  }
  struct Outcome {
    std::string err;  // empty on success
    std::string how;
    std::string dek;
  };
  Outcome Recover(const std::string& pass) {
    std::string how;
    auto r = RecoverDEKFromLegacySeal(root_, pass, &how);
    if (!r) return {r.error().message(), how, ""};
    return {"", how, std::string(r->view())};
  }
  std::optional<fx::SM2Pair> pair_;
  const std::string dekA_ = std::string(32, 'A');
  const std::string salt_ = "0123456789abcdef";
};

TEST_F(LegacyRecoveryTest, PassphraseKind) {
  ASSERT_TRUE(fx::WriteSealKeyWithPass(root_, pair_->priv_der, "old passphrase", 1, 1000, salt_));
  SealDEK("a", dekA_);
  Outcome ok = Recover("old passphrase");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.how, "passphrase/a");
  EXPECT_EQ(ok.dek, dekA_);
  Outcome wrong = Recover("wrong passphrase");
  EXPECT_EQ(wrong.err, "vxkey2: 口令/KEK 错误");
  EXPECT_EQ(wrong.how, "passphrase");
  EXPECT_EQ(Recover("").err, "recovery: 私钥为口令模式，需要口令");
}

TEST_F(LegacyRecoveryTest, IterationCountZeroMeans210000) {
  // Written with the real count, read back from a header that says 0.
  ASSERT_TRUE(fx::WriteSealKeyWithPass(root_, pair_->priv_raw, "old passphrase", 1, 0, salt_));
  SealDEK("a", dekA_);
  Outcome ok = Recover("old passphrase");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.how, "passphrase/a");  // the 32-byte private value works too
  EXPECT_EQ(KEKFromPass("p", 0, "s"), KEKFromPass("p", 210000, "s"));
  EXPECT_EQ(KEKFromPassCompat("p", -1, "s"), KEKFromPass("p", 210000, "s"));
}

TEST_F(LegacyRecoveryTest, MachineKind) {
  // Machine layout whose KEK once came from a passphrase, and no older keychain item.
  ASSERT_TRUE(fx::WriteSealKeyWithPass(root_, pair_->priv_der, "machine pass", 0, 1000, salt_));
  SealDEK("a", dekA_);
  EXPECT_EQ(Recover("").err, "keychain: 无旧 master KEK");
  EXPECT_EQ(Recover("").how, "");
  Outcome byPass = Recover("machine pass");
  EXPECT_EQ(byPass.err, "");
  EXPECT_EQ(byPass.how, "passphrase-as-machine/a");
  EXPECT_EQ(Recover("other pass").err, "keychain: 无旧 master KEK");
}

TEST_F(LegacyRecoveryTest, OlderKeychainItems) {
  std::string secret16 = "0123456789abcdef";
  ASSERT_TRUE(fx::WriteSealKeyWithKeychainSecret(root_, pair_->priv_der, secret16, salt_));
  SealDEK("a", dekA_);
  // 15 bytes after trimming are too short; the second item is consulted after the first.
  AddLegacyItem("varnox.master", "varnox", "  " + secret16.substr(0, 15) + "  ");
  EXPECT_EQ(Recover("").err, "keychain: 无旧 master KEK");
  AddLegacyItem("varnox", "master-kek", secret16);
  Outcome ok = Recover("");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.how, "keychain/a");
  // A keychain KEK that does not open the file is reported under "keychain".
  AddLegacyItem("varnox.master", "varnox", "another secret, long enough");
  Outcome bad = Recover("");
  EXPECT_EQ(bad.err, "vxkey2: 口令/KEK 错误");
  EXPECT_EQ(bad.how, "keychain");
}

TEST_F(LegacyRecoveryTest, FirstProjectWinsAndHexIsAccepted) {
  ASSERT_TRUE(fx::WriteSealKeyWithPass(root_, pair_->priv_der, "old passphrase", 1, 1000, salt_));
  std::filesystem::create_directories(root_ + "/vault/.a-empty");
  fx::WriteBytes(root_ + "/vault/0-junk/dek.seal", "garbage");
  SealDEK("b", std::string(32, 'B'));
  SealDEK("a", dekA_, /*hex=*/true);
  SealDEK("short", std::string(16, 'S'));
  Outcome ok = Recover("old passphrase");
  EXPECT_EQ(ok.how, "passphrase/a(hex)");
  EXPECT_EQ(ok.dek, dekA_);
  std::filesystem::remove_all(root_ + "/vault/a");
  EXPECT_EQ(Recover("old passphrase").how, "passphrase/b");
  std::filesystem::remove_all(root_ + "/vault/b");
  Outcome none = Recover("old passphrase");
  EXPECT_EQ(none.err, "recovery: 私钥解开但无法解任何 dek.seal");
  EXPECT_EQ(none.how, "passphrase");
}

TEST_F(LegacyRecoveryTest, HeaderChecks) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {std::string("VXKEY2\x01", 7) + std::string(60, 'x'), "recovery: 不是 VXKEY2"},
      {"VXKEY", "recovery: 不是 VXKEY2"},
      {std::string("VXKEY2\0\x01\0\0\0", 11), "recovery: VXKEY2 截断"},
      {std::string("VXKEY2\0\x01\0\0\0\0\x05", 13) + "abcd", "recovery: VXKEY2 截断"},
  };
  for (const auto& c : cases) {
    fx::WriteBytes(root_ + "/vault/.seal.key", c.file);
    EXPECT_EQ(Recover("p").err, c.want);
  }
  std::filesystem::remove(root_ + "/vault/.seal.key");
  EXPECT_NE(Recover("p").err.find(".seal.key"), std::string::npos);
}

TEST_F(LegacyRecoveryTest, UnwrapBounds) {
  SecretBytes kek(std::string(32, 'K'));
  std::string head = std::string("VXKEY2\0\x01\0\0\0\0", 12);
  struct Case {
    std::string file, want;
  } cases[] = {
      {head + std::string(32, '\0'), "vxkey2: 截断"},                                                   // 44 bytes
      {head + std::string(1, '\0') + std::string(35, '\0'), "vxkey2: salt 越界"},                       // 48, n = 0
      {head + std::string(1, '\0') + std::string(4, '\0') + std::string(40, 'x'), "vxkey2: 密文越界"},  // d = 0
      {head + std::string(1, '\0') + std::string("\0\0\0\x20", 4) + std::string(40, 'x'), "vxkey2: 密文越界"},
  };
  for (const auto& c : cases) {
    auto r = UnwrapVXKEY2(c.file, kek);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want) << c.file.size();
  }
  auto good = WrapVXKEY2("private key bytes", kek, 1, 5, "salt");
  ASSERT_TRUE(good);
  auto back = UnwrapVXKEY2(*good + "trailing bytes are ignored", kek);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), "private key bytes");
  std::string flipped = *good;
  flipped[30] ^= 1;  // inside the ciphertext
  EXPECT_EQ(UnwrapVXKEY2(flipped, kek).error().message(), "vxkey2: 口令/KEK 错误");
}

TEST_F(LegacyRecoveryTest, WritesNothing) {
  ASSERT_TRUE(fx::WriteSealKeyWithPass(root_, pair_->priv_der, "old passphrase", 1, 1000, salt_));
  SealDEK("a", dekA_);
  auto snapshot = [&] {
    std::string s;
    for (auto& e : std::filesystem::recursive_directory_iterator(base_))
      s += e.path().string() + (e.is_regular_file() ? ":" + ReadTestFile(e.path()) : "") + "\n";
    return s;
  };
  std::string before = snapshot();
  EXPECT_EQ(Recover("old passphrase").err, "");
  EXPECT_EQ(Recover("wrong").err, "vxkey2: 口令/KEK 错误");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace varnox::vault
