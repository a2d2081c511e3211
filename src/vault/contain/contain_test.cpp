#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "vault/contain/copies.h"
#include "vault/contain/mount_sweep.h"
#include "vault/contain/quarantine_gc.h"
#include "vault/contain/quarantine_ops.h"
#include "vault/lifecycle/export.h"
#include "vault/lifecycle/export_records.h"
#include "vault/session/session_home_test_util.h"
#include "vault/session/workspace_quarantine_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

class ContainTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    LockTree({{"app/a.txt", "alpha\n"}, {"app/b.txt", "bravo\n"}, {"app/empty.py", ""}});
  }
  std::string Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    testing::WriteTestFile(path, data, 0600);
    return path;
  }
};

TEST_F(ContainTest, ContentIndexAndJudgement) {
  auto index = contentSums(paths_);
  EXPECT_EQ(index.size(), 2u);  // the empty file is no content
  EXPECT_EQ(index[HexEncode(crypto::SM3("alpha\n"))].path, "app/a.txt");
  // The same content in a second project is still attributed to the first in name order.
  PutTree({{"z.txt", "alpha\n"}});
  ASSERT_TRUE(Lock(paths_, src_, "a0"));
  EXPECT_EQ(contentSums(paths_)[HexEncode(crypto::SM3("alpha\n"))].project, "a0");

  std::string big = base_ + "/big.bin";
  {
    std::ofstream f(big);
    f.seekp((int64_t(256) << 20));  // one byte over the judged size
    f.put('x');
  }
  struct Case {
    std::string path;
    bool copy;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {Put(base_ + "/c.txt", "bravo\n"), true, ""},
           {Put(base_ + "/e.txt", "bravo!\n"), false, "内容哈希不在库内（不是明文副本）"},
           {base_, false, "是目录，不判"},
           {big, false, "超过 256MB，不判"},
           {base_ + "/missing", false, "读不到：stat " + base_ + "/missing: No such file or directory"},
       }) {
    auto v = IsVaultCopy(paths_, c.path);
    EXPECT_EQ(v.IsCopy, c.copy) << c.path;
    EXPECT_EQ(v.Reason, c.reason) << c.path;
    if (c.copy) EXPECT_EQ(v.RelPath, "app/b.txt");
  }
}

TEST_F(ContainTest, QuarantineCopyHitsReportsEachFile) {
  std::vector<CopyHit> hits = {{"p", Put(base_ + "/1/a.txt", "alpha\n"), "app/a.txt"},
                               {"p", base_ + "/1/gone.txt", "app/a.txt"},
                               {"p", Put(base_ + "/1/b.txt", "bravo\n"), "app/b.txt"}};
  auto r = QuarantineCopyHits(paths_, hits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sealed, 2);
  ASSERT_EQ(r->Outcomes.size(), 3u);
  EXPECT_TRUE(r->Outcomes[0].Sealed);
  EXPECT_FALSE(r->Outcomes[1].Sealed);
  EXPECT_FALSE(r->Outcomes[1].Err.empty());
  EXPECT_EQ(Events("quarantine-seal-failed").size(), 1u);
  auto sweep = Events("plain-copy-sweep");
  ASSERT_EQ(sweep.size(), 1u);
  EXPECT_EQ(sweep[0]["count"], 2);
  EXPECT_EQ(sweep[0]["hits"], 3);
  EXPECT_EQ(Batch(r->Batch).size(), 2u);
  // A hit inside the home root is never sealed, whoever reported it.
  auto home = QuarantineCopyHits(paths_, {{"p", Put(root_ + "/plain/x/a.txt", "alpha\n"), "app/a.txt"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->Sealed, 0);
  EXPECT_TRUE(Exists(root_ + "/plain/x/a.txt"));
}

TEST_F(ContainTest, ReclaimCopyPathsProtectsTheHome) {
  fs::create_symlink(root_, base_ + "/homelink");
  Put(base_ + "/l.txt", "anything\n");
  fs::create_symlink(base_ + "/l.txt", base_ + "/link.txt");
  auto skipped =
      ReclaimCopyPaths(paths_, {base_ + "/homelink/master.vxk", "  ", base_ + "/link.txt", base_ + "/none"}, "");
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Sealed.empty());
  EXPECT_EQ(skipped->Skipped.size(), 3u);
  EXPECT_FALSE(skipped->Batch.empty());
  EXPECT_FALSE(Exists(skipped->Batch));
  EXPECT_TRUE(Events("plain-copy-reclaim").empty());
  auto ok = ReclaimCopyPaths(paths_, {base_ + "/l.txt"}, "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Sealed, (std::vector<std::string>{base_ + "/l.txt"}));
  EXPECT_EQ(Events("plain-copy-reclaim").back()["project"], "p");
}

TEST_F(ContainTest, RestoreMigrateAndLeakRootPaths) {
  auto r = QuarantineCopyHits(paths_, {{"p", Put(base_ + "/a.txt", "alpha\n"), "app/a.txt"}});
  ASSERT_TRUE(r);
  auto list = ListQuarantine(paths_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  QHeader h;
  auto target = RestoreQuarantine(paths_, list->front().Header.ID.substr(0, 3), base_ + "/out", h);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, base_ + "/out/a.txt");
  auto none = RestoreQuarantine(paths_, "qzz", base_ + "/out", h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "隔离区里没有这个 id：qzz");
  // A link in the quarantine folder is neither listed nor migrated through.
  fs::create_directories(base_ + "/outside");
  Put(base_ + "/outside/secret.txt", "x");
  fs::create_symlink(base_ + "/outside", paths_.Quarantine + "/plain-copies-20250101-000000");
  auto m = MigrateQuarantine(paths_, false);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Items.empty());

  EXPECT_EQ(legacyOrigPath(paths_, paths_.Quarantine + "/plain-copies-1/Users/a/Downloads/n.txt"),
            "/Users/a/Downloads/n.txt");
  EXPECT_EQ(legacyOrigPath(paths_, paths_.Quarantine + "/plain-copies-1/n.txt"), "");
  EXPECT_EQ(legacyOrigPath(paths_, paths_.Quarantine + "/other/home/a/n.txt"), "");
  EXPECT_EQ(legacyOrigPath(paths_, paths_.Quarantine + "/plain-copies-1/etc/a/n.txt"), "");
  EXPECT_TRUE(IsLeakRootPath(home_ + "/Downloads"));
  EXPECT_TRUE(IsLeakRootPath(home_ + "/Downloads/x/y"));
  EXPECT_FALSE(IsLeakRootPath(home_ + "/Downloads2/x"));
}

TEST_F(ContainTest, GCVerdicts) {
  // A duplicate, a "behind" copy (same name, other content, the vault updated since), and a
  // workspace quarantine with unsettled edits that is never judged by name.
  auto r = QuarantineCopyHits(paths_, {{"p", Put(base_ + "/d/a.txt", "alpha\n"), "app/a.txt"},
                                       {"p", Put(base_ + "/d/b.txt", "old bravo\n"), "app/b.txt"}});
  ASSERT_TRUE(r);
  PutWS("app/b.txt", "unsettled edit\n");
  ASSERT_TRUE(quarantinePlainDir(paths_, "p", kReasonOrphanPlain));
  Put(paths_.Quarantine + "/loose/unknown.bin", "?");
  // The vault is updated after the copies were quarantined.
  auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(paths_.metaPath("p"), later);

  auto plan = QuarantineGCPlanAt(paths_, 0, Now() + std::chrono::hours(2));
  ASSERT_TRUE(plan);
  std::map<std::string, std::string> verdicts;
  for (const auto& e : *plan)
    verdicts[fs::path(e.OrigPath.empty() ? e.Path : e.OrigPath).filename().string() + "@" + e.Batch.substr(0, 6)] =
        e.Verdict + (e.Eligible ? "+" : "");
  EXPECT_EQ(verdicts["a.txt@plain-"], "duplicate+");
  EXPECT_EQ(verdicts["b.txt@plain-"], "behind+");
  EXPECT_EQ(verdicts["b.txt@orphan"], "keep-unknown");
  EXPECT_EQ(verdicts["unknown.bin@loose"], "keep-unknown");
  auto young = QuarantineGCPlanAt(paths_, 3, Now());
  ASSERT_TRUE(young);
  for (const auto& e : *young) EXPECT_EQ(e.Verdict, "keep-young");

  auto applied = QuarantineGCApply(paths_, *plan);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 2);
  EXPECT_FALSE(Exists(r->Batch));  // emptied batch folders go
  EXPECT_TRUE(Exists(paths_.Quarantine + "/loose"));
  EXPECT_EQ(quarantineBatchTime("/q/plain-copies-20250102-030405.123"), ParseStampUTC("20250102-030405"));
  EXPECT_FALSE(quarantineBatchTime("/q/orphan-plain-p-20250102-030405.123"));
}

TEST_F(ContainTest, MountSweepKeepsRecordsOfFoldersItCouldNotClear) {
  std::string here = base_ + "/exp", gone = base_ + "/unplugged", stuck = base_ + "/stuck";
  Put(here + "/app/a.txt", "alpha\n");
  Put(here + "/app/b.txt", "edited\n");
  Put(stuck + "/app/b.txt", "bravo\n");
  ASSERT_TRUE(RecordExport(paths_, "p", here, {}));
  ASSERT_TRUE(RecordExport(paths_, "p", gone, {}));
  ASSERT_TRUE(RecordExport(paths_, "p", stuck, {}));
  ASSERT_TRUE(RecordExport(paths_, "q", here, {}));
  // The copy in stuck cannot be removed once sealed (immutable), so its seal fails.
  bool immutable = std::system(("chattr +i " + stuck + "/app/b.txt 2>/dev/null").c_str()) == 0;
  auto r = SweepMounts(paths_, "p");
  if (immutable) (void)std::system(("chattr -i " + stuck + "/app/b.txt").c_str());
  ASSERT_TRUE(r);
  EXPECT_FALSE(Exists(here + "/app/a.txt"));
  EXPECT_TRUE(Exists(here + "/app/b.txt"));  // edited: no copy
  std::set<std::string> left;
  for (const auto& rec : LoadExportRecords(paths_)) left.insert(rec.Project + ":" + rec.Dest);
  EXPECT_FALSE(left.contains("p:" + here));
  EXPECT_FALSE(left.contains("q:" + here));  // the folder's records go, whatever the project
  EXPECT_TRUE(left.contains("p:" + gone));   // an unplugged volume keeps its record
  if (immutable) {
    EXPECT_EQ(r->Failed, 1);
    EXPECT_TRUE(left.contains("p:" + stuck));
  }
  EXPECT_EQ(Events("mount-sweep").back()["count"], static_cast<int64_t>(r->Moved.size()));
}

TEST_F(ContainTest, ReleaseSealsAnUnsettledWorkspaceFirst) {
  PutWS("notes.txt", "unsettled\n");
  int n = 0;
  auto st = Export(paths_, "p", base_ + "/rel", {.AllowSensitive = true, .Outside = true, .Modules = {}}, &n);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(Exists(paths_.PlainDir("p")));
  auto list = ListQuarantine(paths_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Header.Reason, "orphan-plain");
  // A release that would leave files behind is refused before anything is written.
  LockTree({{"x.txt", "x"}}, "q");
  auto part = Export(paths_, "q", base_ + "/part", {.AllowSensitive = true, .Outside = true, .Modules = {"app"}}, &n);
  EXPECT_FALSE(part);
  EXPECT_FALSE(Exists(base_ + "/part"));
  EXPECT_TRUE(Exists(paths_.metaPath("q")));
}

}  // namespace
}  // namespace varnox::vault
