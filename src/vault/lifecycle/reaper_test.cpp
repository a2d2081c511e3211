#include "vault/lifecycle/reaper_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vault/home/lock_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session_home_test_util.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/session/work_start_internal.h"
#include "vault/store/ingest.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

using testing::ReadTestFile;

class ReaperTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    LockTree({{"src/a.c", "int a;\n"}, {"README.md", "# r\n"}});
  }
  void Start(int64_t ttl = 3600) {
    auto s = WorkStart(paths_, "p", ttl, false, {});
    ASSERT_TRUE(s) << s.error().message();
  }
  std::vector<std::string> Reap() { return ReapExpiredSessions(paths_); }
  void ExpectNoSession() {
    EXPECT_FALSE(Exists(paths_.SessionMarker("p")));
    EXPECT_FALSE(loadSessionDEK(paths_, "p"));
  }
};

TEST_F(ReaperTest, ExpiredSessionIsSettled) {
  Start();
  PutWS("src/a.c", "int a2;\n");
  Expire();
  auto msgs = Reap();
  EXPECT_EQ(msgs, std::vector<std::string>{"p: 过期会话已自动收工（TTL）"});
  EXPECT_EQ(Events("settle").size(), 1u);
  EXPECT_EQ(Events("ttl-auto-settle").size(), 1u);
  EXPECT_FALSE(Exists(WS()));
  ExpectNoSession();
  EXPECT_EQ(loadMeta(paths_, "p")->ContentHash.size(), 2u);
  EXPECT_TRUE(Verify(paths_, "p"));
  EXPECT_TRUE(Reap().empty());
}

TEST_F(ReaperTest, ExpiredSessionThatCannotSettleIsQuarantined) {
  Start();
  std::filesystem::remove(WS("src/a.c"));
  std::filesystem::remove(WS("README.md"));
  Expire();
  auto msgs = Reap();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("p: 过期会话自动收工失败（vault: settle 将清空全部业务文件，拒绝（防清空））"),
            std::string::npos)
      << msgs[0];
  auto batches = Dirs(paths_.Quarantine, paths_.Quarantine + "/ttl-settle-failed-p-");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Batch(batches[0]).size(), 1u);  // the guard page
  ExpectNoSession();
  ASSERT_EQ(Events("ttl-settle-failed-quarantine").size(), 1u);
  EXPECT_NE(Events("ttl-settle-failed-quarantine")[0]["err"].get<std::string>().find("防清空"), std::string::npos);
}

TEST_F(ReaperTest, InterruptedWorkStartIsQuarantinedNeverSettled) {
  for (bool expired : {true, false}) {
    Start();
    PutWS("src/a.c", "half written");
    auto s = loadSession(paths_, "p");
    s->Materializing = true;
    ASSERT_TRUE(saveSession(paths_, *s));
    if (expired) Expire();
    auto msgs = Reap();
    ASSERT_EQ(msgs.size(), 1u) << expired;
    EXPECT_NE(msgs[0].find("p: work start 被中断（物化未完成），半套明文已移入 quarantine: "), std::string::npos);
    EXPECT_TRUE(Events("settle").empty());
    ExpectNoSession();
    EXPECT_FALSE(Exists(WS()));
  }
  EXPECT_EQ(Dirs(paths_.Quarantine, paths_.Quarantine + "/ttl-materializing-p-").size(), 2u);
  EXPECT_EQ(Events("ttl-materializing-quarantine").size(), 2u);
}

TEST_F(ReaperTest, ExpiredSessionWithoutWorkspaceIsCleared) {
  Start();
  std::filesystem::remove_all(WS());
  Expire();
  EXPECT_TRUE(Reap().empty());
  ExpectNoSession();
}

TEST_F(ReaperTest, OrphanPlaintextIsQuarantined) {
  PutWS("src/a.c", "left without a session");
  auto msgs = Reap();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("p: 发现无会话标记的明文残留，已移入 quarantine: " + paths_.Quarantine + "/orphan-plain-p-"),
            std::string::npos);
  auto ev = Events("orphan-plain-quarantine");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["why"], "none");
  auto batch = Dirs(paths_.Quarantine, paths_.Quarantine + "/orphan-plain-p-");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(Batch(batch[0])[WS("src/a.c")], "left without a session");
}

TEST_F(ReaperTest, LeftAlone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"active session", [&] { Start(); }},
      {"corrupt marker, empty workspace",
       [&] {
         std::filesystem::create_directories(WS());
         testing::WriteTestFile(paths_.SessionMarker("p"), "{", 0600);
       }},
      {"a file named exactly like the prefix",
       [&] {
         std::filesystem::create_directories(paths_.Plain);
         testing::WriteTestFile(paths_.Plain + "/.varnox-active-", "x", 0600);
       }},
  };
  for (const auto& c : cases) {
    c.setup();
    auto before = Dirs(paths_.Plain);
    EXPECT_TRUE(Reap().empty()) << c.name;
    EXPECT_EQ(Dirs(paths_.Plain), before) << c.name;
    EXPECT_TRUE(Dirs(paths_.Quarantine).empty()) << c.name;
    std::filesystem::remove_all(paths_.Plain);
    dropSessionDEK(paths_, "p");
  }
}

TEST_F(ReaperTest, BusyProjectIsPassedBy) {
  Start();
  PutWS("src/a.c", "edit");
  Expire();
  {
    auto held = lockProject(paths_, "p");  // another process settling or starting
    ASSERT_TRUE(held);
    EXPECT_TRUE(Reap().empty());
    EXPECT_TRUE(Exists(WS("src/a.c")));
    EXPECT_TRUE(Exists(paths_.SessionMarker("p")));
  }
  EXPECT_EQ(Reap(), std::vector<std::string>{"p: 过期会话已自动收工（TTL）"});
}

TEST_F(ReaperTest, SymlinkedWorkspaceIsNeverEntered) {
  std::string elsewhere = base_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing::WriteTestFile(elsewhere + "/mine.txt", "mine", 0644);
  std::filesystem::create_directories(paths_.Plain);
  ASSERT_EQ(symlink(elsewhere.c_str(), WS().c_str()), 0);
  auto msgs = Reap();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("符号链接"), std::string::npos);
  EXPECT_EQ(ReadTestFile(elsewhere + "/mine.txt"), "mine");
  EXPECT_TRUE(Dirs(paths_.Quarantine).empty());
}

TEST_F(ReaperTest, StaleStagingAndSettleLeftovers) {
  auto age = [&](const std::string& dir, std::chrono::minutes h) {
    std::filesystem::create_directories(dir);
    std::filesystem::last_write_time(dir, std::filesystem::file_time_type::clock::now() - h);
  };
  std::string root = stagingRoot(paths_);
  age(root + "/p-20260101-000000.000", std::chrono::hours(23));
  age(root + "/p-20260101-000001.000", std::chrono::hours(25) + std::chrono::minutes(30));
  std::string journaled = root + "/q-20260101-000002.000";
  std::filesystem::create_directories(journaled);
  testing::WriteTestFile(journaled + "/" + std::string(kCommitJournal), "{", 0600);
  age(journaled, std::chrono::hours(48));
  std::string tmp = root_ + "/run/tmp";
  std::filesystem::create_directories(tmp + "/trash-p-20260101-000000.000/src");
  testing::WriteTestFile(tmp + "/trash-p-20260101-000000.000/src/a.c", "plaintext", 0600);
  // Backup working folders: one its writer still holds stays, one nobody holds goes.
  std::filesystem::create_directories(tmp + "/restore-123");
  std::filesystem::create_directories(tmp + "/backup-held");
  int held = open((tmp + "/backup-held").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto msgs = Reap();
  // The leftover's plaintext was sealed into quarantine before its folder went.
  auto batches = Dirs(paths_.Quarantine, paths_.Quarantine + "/orphan-plain-p-");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Batch(batches[0]), (std::map<std::string, std::string>{{WS("src/a.c"), "plaintext"}}));
  EXPECT_EQ(Events("settle-trash-reaped")[0]["quarantined"], 1);
  EXPECT_TRUE(Exists(root + "/p-20260101-000000.000"));
  EXPECT_FALSE(Exists(root + "/p-20260101-000001.000"));
  EXPECT_TRUE(Exists(journaled));  // the only copy of an unfinished commit stays
  EXPECT_FALSE(Exists(tmp + "/trash-p-20260101-000000.000"));
  EXPECT_FALSE(Exists(tmp + "/restore-123"));
  EXPECT_TRUE(Exists(tmp + "/backup-held"));
  close(held);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "清理中断的备份临时目录: " + tmp + "/restore-123"), msgs.end());
  EXPECT_EQ(Events("backup-work-reaped").size(), 1u);
  auto ev = Events("staging-reaped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["age_hours"], 25);
  EXPECT_EQ(Events("settle-trash-reaped").size(), 1u);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "清理超期 staging 残留: " + root + "/p-20260101-000001.000"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "清理 settle 残留明文: " + tmp + "/trash-p-20260101-000000.000"),
            msgs.end());
}

// A workspace file far larger than the vault takes in is neither read nor sealed: the settle
// of the expired session goes through and the file is kept (quarantine refuses it too).
TEST_F(ReaperTest, HugeWorkspaceFileIsLeftNotRead) {
  for (int64_t size : {kMaxIngestFileSize + 1, int64_t(1) << 40}) {
    SCOPED_TRACE(size);
    Start();
    PutWS("big.bin", "");
    if (truncate(WS("big.bin").c_str(), size) != 0) GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    Expire();
    Quiet();
    auto msgs = Reap();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "p: 过期会话已自动收工（TTL）"), msgs.end());
    auto settles = Events("settle");
    ASSERT_FALSE(settles.empty());
    EXPECT_EQ(settles.back()["not_sealed"], Json::array({"big.bin"}));
    EXPECT_EQ(Entry(Man(), "big.bin"), nullptr);
    ExpectNoSession();
    auto trash = Dirs(root_ + "/run/tmp", root_ + "/run/tmp/trash-p-");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(trash[0] + "/big.bin"), static_cast<uintmax_t>(size));

    // The next start tries again, says why it cannot and still keeps the file.
    msgs = Reap();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].find("p: settle 残留明文 quarantine 失败: 有 1 个文件没能加密隔离"), std::string::npos)
        << msgs[0];
    EXPECT_TRUE(Exists(trash[0] + "/big.bin"));
    std::filesystem::remove_all(trash[0]);
  }
}

TEST_F(ReaperTest, ResidueSweep) {
  Start();
  std::filesystem::remove_all(WS());
  Expire();
  LockTree({{"x.txt", "x"}}, "q");
  ASSERT_TRUE(WorkStart(paths_, "q", 3600, false, {}));
  Expire("q");  // expired but its workspace is there: left to the reaper
  LockTree({{"y.txt", "y"}}, "r");
  ASSERT_TRUE(saveSessionDEK(paths_, "r", SecretBytes(std::string(32, 'k'))));
  ASSERT_EQ(StateOf(paths_, "r"), StateOrphanDEK);

  EXPECT_EQ(SweepSessionResidue(paths_), 2);
  ExpectNoSession();
  EXPECT_EQ(StateOf(paths_, "r"), StateNone);
  EXPECT_EQ(StateOf(paths_, "q"), StateExpired);
  ASSERT_EQ(Events("session-sweep").size(), 1u);
  EXPECT_EQ(Events("session-sweep")[0]["cleaned"], 2);
  EXPECT_EQ(SweepSessionResidue(paths_), 0);
  EXPECT_EQ(Events("session-sweep").size(), 1u);
}

}  // namespace
}  // namespace varnox::vault
