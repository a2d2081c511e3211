#include "vault/keys/passwd_mode.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/fault_injector.h"
#include "crypto/envelope.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/init.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/master_key_internal.h"

namespace varnox::vault {
namespace {

using testing::ReadTestFile;

class PasswdModeTest : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    ASSERT_TRUE(InitMaster(paths_));
    auto m = loadMaster(paths_);
    ASSERT_TRUE(m);
    master_ = std::move(*m);
  }
  std::string StatusJson() {
    auto st = GetPasswdStatus(paths_);
    return st ? JsonCompact(PasswdStatusJson(*st)) : st.error().message();
  }
  SecretBytes master_;
};

TEST_F(PasswdModeTest, SetRefusesShortPassphrase) {
  auto s = PasswdSet(paths_, "7-bytes");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "vault: 口令至少 8 位");
  EXPECT_EQ(StatusJson(), R"({"enabled":false,"kdf":"file-kek","iters":210000})");
}

TEST_F(PasswdModeTest, SetThenOffKeepsTheMasterKey) {
  ASSERT_TRUE(PasswdSet(paths_, "8-bytes!"));
  EXPECT_EQ(StatusJson(), R"({"enabled":true,"kdf":"pbkdf2-sm3","iters":210000})");
  EXPECT_EQ(crypto::ReadEnvelopeHeader(ReadTestFile(root_ + "/master.vxk"))->salt.size(), 16u);
  // The keychain KEK is gone: without the passphrase nothing opens.
  EXPECT_TRUE(Is(keychain::Get("varnox", kcAccount(paths_)).error(), keychain::ErrNotFound));
  EXPECT_FALSE(loadMaster(paths_));
  EXPECT_EQ(*loadMasterWithProvider(paths_, "8-bytes!"), master_);

  auto wrong = PasswdOff(paths_, "wrong-passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试");

  ASSERT_TRUE(PasswdOff(paths_, "8-bytes!"));
  EXPECT_EQ(StatusJson(), R"({"enabled":false,"kdf":"file-kek","iters":210000})");
  auto m = loadMaster(paths_);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, master_);
}

TEST_F(PasswdModeTest, SetInPassphraseModeNeedsTheCurrentPassphrase) {
  ASSERT_TRUE(PasswdSet(paths_, "first-passphrase"));
  EXPECT_FALSE(PasswdSet(paths_, "second-passphrase"));
  SetPassphrase("first-passphrase");
  ASSERT_TRUE(PasswdSet(paths_, "second-passphrase"));
  EXPECT_EQ(*loadMasterWithProvider(paths_, "second-passphrase"), master_);
}

TEST_F(PasswdModeTest, StatusReadsOnlyTheHeader) {
  std::string vxk = ReadTestFile(root_ + "/master.vxk");
  std::ofstream(root_ + "/master.vxk", std::ios::binary) << vxk.substr(0, 12);
  EXPECT_EQ(StatusJson(), "vault: master 信封损坏");
  std::string head = vxk.substr(0, 13);
  head[8] = 1;
  std::ofstream(root_ + "/master.vxk", std::ios::binary) << head;
  EXPECT_EQ(StatusJson(), R"({"enabled":true,"kdf":"pbkdf2-sm3","iters":210000})");
  std::filesystem::remove(root_ + "/master.vxk");
  EXPECT_NE(StatusJson().find("master.vxk"), std::string::npos);
}

TEST_F(PasswdModeTest, WrongPassphraseLocksOutAfterSixFailures) {
  ASSERT_TRUE(PasswdSet(paths_, "right-passphrase"));
  resetPassFail(hostKey("passwd"));
  const std::string wrong = "vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试";
  setenv("VARNOX_PASSPHRASE", "right-passphrase", 1);
  ASSERT_TRUE(requireReadPassphrase(paths_));
  setenv("VARNOX_PASSPHRASE", "wrong-passphrase", 1);
  for (int i = 1; i <= 5; ++i) {
    auto s = requireReadPassphrase(paths_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), wrong) << "attempt " << i;
  }
  auto sixth = requireReadPassphrase(paths_);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(Is(sixth.error(), ErrPassLocked));
  // Locked now: even the right passphrase is refused before it is tried.
  setenv("VARNOX_PASSPHRASE", "right-passphrase", 1);
  auto seventh = requireReadPassphrase(paths_);
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().message(), "vault: 口令尝试过多（10 分钟内 5 次），请稍后再试");
  resetPassFail(hostKey("passwd"));
}

TEST_F(PasswdModeTest, OffInKeychainModeReplacesTheKEK) {
  auto before = keychain::Get("varnox", kcAccount(paths_));
  ASSERT_TRUE(before);
  ASSERT_TRUE(PasswdOff(paths_, "any passphrase"));
  auto after = keychain::Get("varnox", kcAccount(paths_));
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(*loadMaster(paths_), master_);
}

TEST_F(PasswdModeTest, OffWhoseMasterWriteFailsKeepsTheOldKEK) {
  struct Case {
    std::string name;
    bool passphrase_mode;
  } cases[] = {{"keychain mode", false}, {"passphrase mode", true}};
  for (const auto& c : cases) {
    if (c.passphrase_mode) ASSERT_TRUE(PasswdSet(paths_, "right-passphrase"));
    std::string before = ReadTestFile(root_ + "/master.vxk");
    auto kek_before = keychain::Get("varnox", kcAccount(paths_));
    Status s;
    {
      testutil::FaultInjector faults(testutil::FailStepAfter("passwd-master-commit", 0, "injected"));
      s = PasswdOff(paths_, "right-passphrase");
    }
    EXPECT_FALSE(s) << c.name;
    EXPECT_EQ(ReadTestFile(root_ + "/master.vxk"), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/master.vxk.new")) << c.name;
    auto kek_after = keychain::Get("varnox", kcAccount(paths_));
    ASSERT_EQ(kek_after.has_value(), kek_before.has_value()) << c.name;
    if (kek_before) EXPECT_EQ(kek_after->view(), kek_before->view()) << c.name;
    if (c.passphrase_mode) SetPassphrase("right-passphrase");
    auto m = loadMaster(paths_);
    ClearPassphrase();
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(*m, master_) << c.name;
  }
}

TEST_F(PasswdModeTest, FailedRandomDrawLeavesTheModeAsItWas) {
  ASSERT_TRUE(PasswdSet(paths_, "right-passphrase"));
  std::string before = ReadTestFile(root_ + "/master.vxk");
  struct Case {
    std::string name;
    int after;
  } cases[] = {{"passwd off: KEK", 0}, {"passwd off: salt", 1}};
  for (const auto& c : cases) {
    Status s;
    {
      testutil::FaultInjector faults(testutil::FailStepAfter("draw-random", c.after, "crypto: rand_bytes failed"));
      s = PasswdOff(paths_, "right-passphrase");
    }
    EXPECT_FALSE(s) << c.name;
    EXPECT_EQ(ReadTestFile(root_ + "/master.vxk"), before) << c.name;
    EXPECT_TRUE(Is(keychain::Get("varnox", kcAccount(paths_)).error(), keychain::ErrNotFound)) << c.name;
  }
  Status s;
  {
    testutil::FaultInjector faults(testutil::FailStepAfter("draw-random", 0, "crypto: rand_bytes failed"));
    s = PasswdSet(paths_, "other-passphrase");
  }
  EXPECT_FALSE(s);
  EXPECT_EQ(ReadTestFile(root_ + "/master.vxk"), before);
}

}  // namespace
}  // namespace varnox::vault
