#include "vault/keys/dek_access_internal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/session.h"
#include "vault/store/ingest.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/store_test_util.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

class DEKAccess : public testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    Init();
    Put("a.txt", "a");
    ASSERT_TRUE(Lock(paths_, src_, "p"));
    master_ = loadMaster(paths_).value();
    dek_ = loadDEK(paths_, "p", master_).value();
  }
  SecretBytes master_, dek_;
};

TEST_F(DEKAccess, SealCopyStandsInForDekEnv) {
  fs::remove(paths_.dekPath("p"));
  auto k = loadDEK(paths_, "p", master_);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(*k == dek_);
  EXPECT_TRUE(DEKWrapState(paths_, "p").seal);
  EXPECT_FALSE(DEKWrapState(paths_, "p").env);

  fs::remove(paths_.ProjectDir("p") + "/dek.seal");
  auto none = loadDEK(paths_, "p", master_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("vault: 项目 p 无 dek.env/dek.seal（请从备份恢复 DEK）: "));
}

TEST_F(DEKAccess, RevokedKeyIsRefusedBeforeAnyFile) {
  ASSERT_TRUE(RevokeKey(paths_, "dek-p"));
  auto k = loadDEK(paths_, "p", master_);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), revokedKeyErr("dek-p").message());
}

TEST_F(DEKAccess, SettleLoadingPrefersTheSessionKey) {
  auto k = loadDEKForSettle(paths_, "p");
  ASSERT_TRUE(k);
  EXPECT_TRUE(*k == dek_);

  // Without a master key: only a session key opens the project.
  fs::rename(root_ + "/master.vxk", root_ + "/master.away");
  auto none = loadDEKForSettle(paths_, "p");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("vault: 收工需要会话 DEK 或 master（")) << none.error().message();

  // A key planted in the marker's dek_b64 field is not honoured.
  Session s{.Project = "p",
            .StartedAt = Now(),
            .TTL = 60,
            .ExpiresAt = Now() + std::chrono::seconds(60),
            .DEK = Base64Encode(dek_.view())};
  ASSERT_TRUE(saveSession(paths_, s));
  EXPECT_FALSE(loadDEKForSettle(paths_, "p"));

  ASSERT_TRUE(saveSessionDEK(paths_, "p", dek_));
  auto via_session = loadDEKForSettle(paths_, "p");
  ASSERT_TRUE(via_session);
  EXPECT_TRUE(*via_session == dek_);
  dropSessionDEK(paths_, "p");
}

TEST_F(DEKAccess, InitialisedStoreAndReadPassphrase) {
  EXPECT_TRUE(requireInitialized(paths_));
  EXPECT_TRUE(masterPresent(paths_));
  EXPECT_TRUE(requireReadPassphrase(paths_));  // keychain-protected: no passphrase asked
  fs::remove(root_ + "/master.vxk");
  EXPECT_FALSE(masterPresent(paths_));
  EXPECT_FALSE(requireInitialized(paths_));
}

}  // namespace
}  // namespace varnox::vault
