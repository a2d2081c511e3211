#include "vault/keys/init.h"

#include <gtest/gtest.h>

#include "audit/audit.h"
#include "base/json.h"
#include "base/testing/fault_injector.h"
#include "crypto/envelope.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/master_key_internal.h"

namespace varnox::vault {
namespace {

using testing::ModeOf;
using testing::ReadTestFile;

class InitTest : public testing::KeyHome {
 protected:
  // The last "init" record of the vault audit stream.
  Json LastInitAudit() {
    auto records = testing::AuditEvents(root_, "init");
    return records.empty() ? Json() : records.back();
  }
};

TEST_F(InitTest, KeychainModeIgnoresPassphrase) {
  SetPassphrase("long enough passphrase");
  ASSERT_TRUE(InitMaster(paths_));
  std::string vxk = ReadTestFile(root_ + "/master.vxk");
  ASSERT_EQ(vxk.size(), 130u);
  EXPECT_EQ(vxk.substr(0, 8), std::string("VXKEY3\0\1", 8));
  EXPECT_EQ(uint8_t(vxk[8]), 0);
  EXPECT_EQ(vxk.substr(9, 4), std::string("\x00\x03\x34\x50", 4));  // 210000
  EXPECT_EQ(uint8_t(vxk[13]), 16);
  EXPECT_EQ(ModeOf(root_ + "/master.vxk"), 0600u);
  for (const char* d : {"vault", "plain", "audit", "control", "quarantine", "seal", "keystore", "gateway", "run",
                        "backups", "hashes", "logs"})
    EXPECT_EQ(ModeOf(root_ + "/" + d), 0700u) << d;
  // The KEK lives in the keychain item named from the root, as base64 of 32 bytes.
  auto item = keychain::Get("varnox", kcAccount(paths_));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->size(), 44u);
  EXPECT_EQ(kcAccount(paths_).size(), 27u);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/seal/seal.pub"));
  EXPECT_EQ(ModeOf(root_ + "/seal/seal.key"), 0600u);
  EXPECT_EQ(LastInitAudit()["kek"], "keychain");
  EXPECT_EQ(LastInitAudit()["root"], root_);
  ClearPassphrase();
  EXPECT_TRUE(loadMaster(paths_));
}

TEST_F(InitTest, SecondInitRefusedAndChangesNothing) {
  ASSERT_TRUE(InitMaster(paths_));
  std::string before = ReadTestFile(root_ + "/master.vxk");
  auto again = InitMaster(paths_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "vault: 已初始化");
  EXPECT_EQ(ReadTestFile(root_ + "/master.vxk"), before);
}

TEST_F(InitTest, KeychainRefusedNeedsEightBytePassphrase) {
  RefuseKeychainWrites();
  struct Case {
    const char* pass;  // nullptr: unset
  } refused[] = {{nullptr}, {""}, {"7-bytes"}};
  for (const auto& c : refused) {
    if (c.pass)
      SetPassphrase(c.pass);
    else
      ClearPassphrase();
    auto s = InitMaster(paths_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "vault: 钥匙串不可用，且未设置 VARNOX_PASSPHRASE（≥8 位）。拒绝写明文 .kek");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/master.vxk"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/.kek"));
  }
  SetPassphrase("8-bytes!");
  ASSERT_TRUE(InitMaster(paths_));
  std::string vxk = ReadTestFile(root_ + "/master.vxk");
  auto h = crypto::ReadEnvelopeHeader(vxk);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, 1);
  EXPECT_EQ(h->iterations, 210000u);
  EXPECT_EQ(h->salt.size(), 16u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.kek"));
  EXPECT_EQ(LastInitAudit()["kek"], "passphrase");
  EXPECT_TRUE(loadMaster(paths_));
  ClearPassphrase();
  EXPECT_FALSE(loadMaster(paths_));
}

TEST_F(InitTest, RemovesLegacyPlainKEK) {
  std::filesystem::create_directories(root_);
  std::ofstream(root_ + "/.kek") << std::string(32, 'k');
  ASSERT_TRUE(InitMaster(paths_));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.kek"));
}

// A failed draw of the master key, the salt or the KEK fails initialisation with nothing
// written: no master.vxk with an empty salt, no keychain item.
TEST_F(InitTest, FailedRandomDrawWritesNothing) {
  for (int after : {0, 1, 2}) {
    Status s;
    {
      testutil::FaultInjector faults(testutil::FailStepAfter("draw-random", after, "crypto: rand_bytes failed"));
      s = InitMaster(paths_);
    }
    ASSERT_FALSE(s) << after;
    EXPECT_EQ(s.error().message(), "crypto: rand_bytes failed");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/master.vxk"));
    EXPECT_TRUE(Is(keychain::Get("varnox", kcAccount(paths_)).error(), keychain::ErrNotFound));
  }
  ASSERT_TRUE(InitMaster(paths_));
}

}  // namespace
}  // namespace varnox::vault
