#include "vault/lifecycle/dek_rotation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/testing/fault_injector.h"
#include "vault/home/lock_internal.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/session/session.h"
#include "vault/store/ingest.h"
#include "vault/store/meta.h"
#include "vault/store/store_test_util.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::AuditEvents;
using testing::ReadTestFile;

class DEKRotation : public testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    Init();
    // Two paths of one module share one object.
    PutTree({{"src/a.c", "same"}, {"src/b.c", "same"}, {"src/c.c", "other"}, {"README.md", "# demo\n"}});
    auto m = Lock(paths_, src_, "demo");
    ASSERT_TRUE(m) << m.error().message();
  }
  void TearDown() override { StoreHome::TearDown(); }
  std::string Dir() { return paths_.ProjectDir("demo"); }
  SecretBytes DEK() {
    auto m = loadMaster(paths_);
    EXPECT_TRUE(m) << m.error().message();
    auto k = loadDEK(paths_, "demo", *m);
    EXPECT_TRUE(k) << k.error().message();
    return k ? std::move(*k) : SecretBytes();
  }
  // Relative path -> bytes of every content object.
  std::map<std::string, std::string> Objects() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(Dir() + "/objects"))
      if (e.is_regular_file()) out[fs::relative(e.path(), Dir()).string()] = ReadTestFile(e.path().string());
    return out;
  }
  KeyMeta Record() {
    auto keys = readKeys(paths_).value();
    for (const auto& k : keys)
      if (k.ID == "dek-demo") return k;
    return KeyMeta{};
  }
  void SetRecordVersion(int64_t v) {
    auto keys = readKeys(paths_).value();
    for (auto& k : keys)
      if (k.ID == "dek-demo") k.Version = v;
    ASSERT_TRUE(saveKeys(paths_, keys));
  }
  void DropRecord() {
    auto keys = readKeys(paths_).value();
    std::erase_if(keys, [](const KeyMeta& k) { return k.ID == "dek-demo"; });
    ASSERT_TRUE(saveKeys(paths_, keys));
  }
  void ExpectVerifies() {
    auto v = Verify(paths_, "demo");
    EXPECT_TRUE(v) << v.error().message();
  }
};

TEST_F(DEKRotation, RotateRewrapsTheSameKey) {
  SecretBytes before = DEK();
  auto objects = Objects();
  std::string env = ReadTestFile(Dir() + "/dek.env"), seal = ReadTestFile(Dir() + "/dek.seal");
  ASSERT_FALSE(seal.empty());
  KeyMeta rec = Record();

  ASSERT_TRUE(RotateDEK(paths_, "demo"));
  EXPECT_NE(ReadTestFile(Dir() + "/dek.env"), env);
  EXPECT_NE(ReadTestFile(Dir() + "/dek.seal"), seal);
  EXPECT_TRUE(DEK() == before);
  EXPECT_TRUE(loadDEKFromSeal(paths_, "demo").value() == before);
  EXPECT_EQ(Objects(), objects);
  EXPECT_EQ(Record(), rec);  // an existing record keeps version and note
  ExpectVerifies();
  EXPECT_EQ(AuditEvents(root_, "dek-rotate").size(), 1u);

  DropRecord();
  ASSERT_TRUE(RotateDEK(paths_, "demo"));
  EXPECT_EQ(Record().Version, 2);
  EXPECT_EQ(Record().Note, "封装层已轮换");

  ASSERT_TRUE(RevokeKey(paths_, "dek-demo"));
  auto revoked = RotateDEK(paths_, "demo");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), revokedKeyErr("dek-demo").message());
}

TEST_F(DEKRotation, RekeyReencryptsEveryObjectOnce) {
  struct Case {
    std::string name;
    bool in_place;
    std::optional<int64_t> version;  // none: no record before
    int64_t want;
  };
  std::vector<Case> cases = {{"swapped, version 1", false, 1, 2},
                             {"swapped, version 3", false, 3, 4},
                             {"swapped, no record", false, std::nullopt, 1},
                             {"in place", true, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The in-place form: the fault injector refuses the staged one.
    std::optional<testutil::FaultInjector> in_place;
    if (c.in_place) in_place.emplace(testutil::FailStepAfter("rekey-staged", 0, "in place"));
    if (c.version)
      SetRecordVersion(*c.version);
    else
      DropRecord();
    SecretBytes old = DEK();
    auto objects = Objects();
    std::string hash = loadMeta(paths_, "demo")->VaultHash;
    size_t rekeys = AuditEvents(root_, "dek-rekey").size();

    auto n = RekeyDEK(paths_, "demo");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3);  // a.c and b.c share one object
    SecretBytes now = DEK();
    EXPECT_FALSE(now == old);
    EXPECT_TRUE(loadDEKFromSeal(paths_, "demo").value() == now);
    auto after = Objects();
    ASSERT_EQ(after.size(), objects.size());
    for (const auto& [path, bytes] : objects) EXPECT_NE(after[path], bytes) << path;
    EXPECT_EQ(loadMeta(paths_, "demo")->VaultHash, hash);
    EXPECT_EQ(Record().Version, c.want);
    EXPECT_EQ(Record().Note, "DEK 本体已 rekey（对象 3）");
    EXPECT_FALSE(Record().Revoked);
    ExpectVerifies();
    auto ev = AuditEvents(root_, "dek-rekey");
    ASSERT_EQ(ev.size(), rekeys + 1);
    EXPECT_EQ(ev.back()["objects"], 3);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(paths_.Vault + "/.staging", ec) || !fs::exists(paths_.Vault + "/.staging"));
  }
}

TEST_F(DEKRotation, RekeyRefusedBySessionBeforeTheBackup) {
  Session s{.Project = "demo",
            .StartedAt = Now(),
            .TTL = 3600,
            .ExpiresAt = Now() + std::chrono::hours(1),
            .Released = {},
            .Modules = {},
            .Materializing = false,
            .DEK = ""};
  ASSERT_TRUE(saveSession(paths_, s));
  size_t skipped = AuditEvents(root_, "vault-backup-skipped").size();
  int count = -1;
  auto r = RekeyDEK(paths_, "demo", &count);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOpDenied));
  EXPECT_NE(r.error().message().find("会话内为旧 DEK，换钥会导致 MAC 校验失败"), std::string::npos);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(AuditEvents(root_, "vault-backup-skipped").size(), skipped);
}

TEST_F(DEKRotation, RekeyOfAnUnopenableObjectLeavesTheProject) {
  auto objects = Objects();
  std::string victim = Dir() + "/" + objects.rbegin()->first;
  testing::WriteTestFile(victim, "garbage", 0600);
  std::string env = ReadTestFile(Dir() + "/dek.env");
  auto r = RekeyDEK(paths_, "demo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("vault: 解对象失败 ")) << r.error().message();
  EXPECT_EQ(ReadTestFile(Dir() + "/dek.env"), env);
  auto now = Objects();
  for (const auto& [path, bytes] : objects) {
    if (Dir() + "/" + path != victim) {
      EXPECT_EQ(now[path], bytes) << path;
    }
  }
}

// A rekey stopped at any of its steps leaves a project that opens and verifies, under the
// old key or the new one, through dek.env and through dek.seal alike.
TEST_F(DEKRotation, RekeyKilledAtAnyStepLeavesAWholeProject) {
  std::string hash = loadMeta(paths_, "demo")->VaultHash;
  for (int stop = 1;; ++stop) {
    SCOPED_TRACE(stop);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      testutil::FaultInjector faults([&](std::string_view step, std::string_view) -> Status {
        if (step == "rekey" && ++seen == stop) _exit(42);
        return Ok();
      });
      _exit(RekeyDEK(paths_, "demo") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 42) << code;

    ExpectVerifies();
    EXPECT_EQ(loadMeta(paths_, "demo")->VaultHash, hash);
    auto sealed = loadDEKFromSeal(paths_, "demo");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(sealed.value() == DEK());
    if (code == 0) {
      EXPECT_GT(stop, 10);  // every step was passed once
      break;
    }
  }
  // What a killed rekey leaves in staging does not stop the next one.
  auto n = RekeyDEK(paths_, "demo");
  ASSERT_TRUE(n) << n.error().message();
  ExpectVerifies();
}

TEST_F(DEKRotation, HealRewritesALostDekEnv) {
  SecretBytes key = DEK();
  KeyMeta rec = Record();
  ASSERT_EQ(unlink((Dir() + "/dek.env").c_str()), 0);
  EXPECT_FALSE(DEKWrapState(paths_, "demo").env);
  EXPECT_TRUE(DEKWrapState(paths_, "demo").seal);

  ASSERT_TRUE(HealDEK(paths_, "demo"));
  EXPECT_TRUE(DEKWrapState(paths_, "demo").env);
  EXPECT_TRUE(DEK() == key);
  ExpectVerifies();
  EXPECT_EQ(Record(), rec);
  EXPECT_EQ(AuditEvents(root_, "dek-heal").size(), 1u);

  auto again = HealDEK(paths_, "demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "vault: dek.env 已存在，无需修复");

  auto ghost = HealDEK(paths_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(),
            "vault: 项目 ghost 无 dek.seal，无法自愈（请从 " + root_ + "/backups 恢复 dek.env）");
  EXPECT_FALSE(DEKWrapState(paths_, "ghost").env);
  EXPECT_FALSE(DEKWrapState(paths_, "ghost").seal);

  DropRecord();
  ASSERT_EQ(unlink((Dir() + "/dek.env").c_str()), 0);
  ASSERT_TRUE(HealDEK(paths_, "demo"));
  EXPECT_EQ(Record().Version, 1);
  EXPECT_EQ(Record().Note, "dek.env 已从 dek.seal 补写（双写恢复）");
}

TEST_F(DEKRotation, HealWaitsForTheProjectLock) {
  ASSERT_EQ(unlink((Dir() + "/dek.env").c_str()), 0);
  auto lock = lockProject(paths_, "demo");
  ASSERT_TRUE(lock);
  auto heal = std::async(std::launch::async, [&] { return HealDEK(paths_, "demo"); });
  EXPECT_EQ(heal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(DEKWrapState(paths_, "demo").env);
  lock->Release();
  auto r = heal.get();
  EXPECT_TRUE(r) << r.error().message();
  ExpectVerifies();
}

}  // namespace
}  // namespace varnox::vault
