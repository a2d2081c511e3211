#include "vault/session/settle_stage_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "base/env_test_util.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/testing/fault_injector.h"
#include "vault/home/lock_internal.h"
#include "vault/session/session_home_test_util.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

using testing::ReadTestFile;

TEST(StagingProject, Names) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"p-20260102-030405.123", "p"}, {"a-b-20260102-030405.123", "a-b"}, {"p-20260102-030405", ""},
      {"-20260102-030405.123", ""},   {"p_20260102-030405.123", ""},      {"p-2026010x-030405.123", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stagingProject(c.name), c.want) << c.name;
}

class StageTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    LockTree({{"src/a.c", "int a;\n"}, {"src/b.c", "int b;\n"}, {"README.md", "# r\n"}});
    auto master = loadMaster(paths_);
    ASSERT_TRUE(master);
    auto dek = loadDEK(paths_, "p", *master);
    ASSERT_TRUE(dek);
    dek_ = std::move(*dek);
    old_ = Man();
    meta_ = *loadMeta(paths_, "p");
  }
  std::map<std::string, std::string> LiveRecords() {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(paths_.ProjectDir("p")))
      if (e.is_regular_file()) out[e.path().string()] = ReadTestFile(e.path().string());
    return out;
  }
  SecretBytes dek_;
  Manifest old_;
  Meta meta_;
};

TEST_F(StageTest, StagedVerificationFailuresLeaveLiveUntouched) {
  auto before = LiveRecords();
  // A content object removed between the diff and the commit.
  ASSERT_EQ(unlink(paths_.objPath("p", "src", Entry(old_, "src/b.c")->SM3).c_str()), 0);
  auto r = commitSettle(paths_, "p", dek_, old_, old_, meta_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(
                "vault: settle staging verify 失败，未切换 live（plain 保留可重试）: staging 解封失败 src/b.c: "),
            std::string::npos)
      << r.error().message();
  before.erase(paths_.objPath("p", "src", Entry(old_, "src/b.c")->SM3));
  EXPECT_EQ(LiveRecords(), before);
  EXPECT_TRUE(Dirs(stagingRoot(paths_)).empty());
}

TEST_F(StageTest, VerifyStagedChecksCountAndRoot) {
  std::string dir = base_ + "/stage";
  ASSERT_TRUE(saveManifestAt(dir, "p", dek_, old_));
  auto pm = saveMerklesAt(dir, "p", old_, dek_);
  ASSERT_TRUE(pm);
  EXPECT_TRUE(verifyStaged(paths_, "p", dir, dek_, *pm, 3));
  auto count = verifyStaged(paths_, "p", dir, dek_, *pm, 4);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "staging 文件数不一致 got=3 want=4");
  ProjectMerkle other = *pm;
  other.Root = std::string(64, '0');
  auto root = verifyStaged(paths_, "p", dir, dek_, other, 3);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message().rfind("staging vault_hash 不符 got=", 0), 0u);
}

// On the pool the staged verification names the first broken file in manifest order, as
// one thread does.
TEST_F(StageTest, VerifyStagedOnThePoolNamesTheFirstBrokenFile) {
  std::string dir = base_ + "/stage";
  ASSERT_TRUE(saveManifestAt(dir, "p", dek_, old_));
  auto pm = saveMerklesAt(dir, "p", old_, dek_);
  ASSERT_TRUE(pm);
  ASSERT_EQ(old_.Files.size(), 3u);
  for (size_t i : {1, 2}) ASSERT_EQ(unlink(paths_.objPath("p", old_.Files[i].Module, old_.Files[i].SM3).c_str()), 0);
  testutil::ScopedEnv env;
  std::string want;
  for (const char* jobs : {"1", "8", "8", "8"}) {
    env.Set(std::string(settings::kJobs.name), jobs);
    auto r = verifyStaged(paths_, "p", dir, dek_, *pm, 3);
    ASSERT_FALSE(r);
    if (want.empty()) want = r.error().message();
    EXPECT_EQ(r.error().message(), want) << jobs;
  }
  EXPECT_TRUE(want.starts_with("staging 解封失败 " + old_.Files[1].Path + ": ")) << want;
}

TEST_F(StageTest, RenameIsResealedInStagingOnly) {
  Manifest next = old_;
  for (auto& e : next.Files)
    if (e.Path == "src/b.c") e.Path = "src/c.c";
  std::sort(next.Files.begin(), next.Files.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  auto r = commitSettle(paths_, "p", dek_, next, old_, meta_);
  ASSERT_TRUE(r) << r.error().message();
  auto ok = Verify(paths_, "p");
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  EXPECT_EQ(loadMeta(paths_, "p")->VaultHash, *r);
  EXPECT_TRUE(Dirs(stagingRoot(paths_)).empty());
}

// A step of the move that fails (meta.json cannot be saved, the manifest cannot be moved)
// brings every old record back; nothing is left for a later run to finish.
TEST_F(StageTest, FailedSwapRestoresTheOldRecords) {
  Manifest next;
  for (const auto& e : old_.Files)
    if (e.Path != "src/b.c") next.Files.push_back(e);
  for (auto& e : next.Files)
    if (e.Path == "src/a.c") e.Path = "src/z.c";  // resealed in staging, moved by "objects"
  std::sort(next.Files.begin(), next.Files.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  testing::WriteTestFile(paths_.ProjectDir("p") + "/vault.sig", "old signature", 0600);
  auto before = LiveRecords();
  for (const char* step : {"manifest", "objects", "meta"}) {
    Result<std::string> r = Fail("not run");
    {
      testutil::FaultInjector faults([&](std::string_view kind, std::string_view s) -> Status {
        if (kind == "settle-swap" && s == step) return Fail(Sprintf("injected %s failure", step));
        return Ok();
      });
      r = commitSettle(paths_, "p", dek_, next, old_, meta_);
    }
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().message(), Sprintf("injected %s failure", step));
    EXPECT_EQ(LiveRecords(), before) << step;
    EXPECT_TRUE(Dirs(stagingRoot(paths_)).empty()) << step;
  }
  std::filesystem::remove(paths_.ProjectDir("p") + "/vault.sig");
  auto ok = Verify(paths_, "p");
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
}

// When the old records cannot come back either, the staged commit and its journal stay, so
// the next lock holder finishes it instead of leaving the project half swapped.
TEST_F(StageTest, FailedSwapWhoseRestoreFailsKeepsTheJournal) {
  Manifest next;
  for (const auto& e : old_.Files)
    if (e.Path != "src/b.c") next.Files.push_back(e);
  const std::string meta = paths_.metaPath("p");
  std::optional<testutil::FaultInjector> faults;
  faults.emplace([&](std::string_view kind, std::string_view s) -> Status {
    if (kind != "settle-swap" || s != "manifest") return Ok();
    // meta.json turned into a folder that holds something: the snapshot cannot be written back.
    std::filesystem::remove(meta);
    std::filesystem::create_directories(meta + "/x");
    return Fail("injected manifest failure");
  });
  auto r = commitSettle(paths_, "p", dek_, next, old_, meta_);
  faults.reset();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("回滚旧记录失败"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("injected manifest failure"), std::string::npos) << r.error().message();
  auto staged = Dirs(stagingRoot(paths_));
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(stagingHasJournal(staged[0]));

  std::filesystem::remove_all(meta);
  auto done = resumeCommitsUnderLock(paths_, "p");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, staged);
  EXPECT_EQ(Man().Files.size(), 2u);
  auto ok = Verify(paths_, "p");
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
}

TEST_F(StageTest, SnapshotRestoresEveryRecord) {
  std::filesystem::create_directories(paths_.ProjectDir("p") + "/modules/sub");  // folders are skipped
  auto snap = snapshotProjectFiles(paths_, "p");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->count(paths_.manPath("p")), 1u);
  EXPECT_EQ(snap->count(paths_.metaPath("p")), 1u);
  EXPECT_EQ(snap->count(paths_.ProjectDir("p") + "/modules/src.merkle.json"), 1u);
  EXPECT_EQ(snap->count(paths_.ProjectDir("p") + "/vault.sig"), 0u);
  auto before = LiveRecords();
  for (const auto& [path, data] : *snap) testing::WriteTestFile(path, "damaged", 0600);
  ASSERT_TRUE(restoreProjectFiles(*snap));
  EXPECT_EQ(LiveRecords(), before);
}

// A commit interrupted after its journal was written: the staged records are complete, some
// live files may be new, some old. Whoever holds the lock next moves the rest.
TEST_F(StageTest, JournaledCommitIsFinishedByTheNextLockHolder) {
  Manifest next;
  for (const auto& e : old_.Files)
    if (e.Path != "README.md") next.Files.push_back(e);
  std::string staging = stagingRoot(paths_) + "/p-20260102-030405.123";
  ASSERT_TRUE(saveManifestAt(staging, "p", dek_, next));
  auto pm = saveMerklesAt(staging, "p", next, dek_);
  ASSERT_TRUE(pm);
  Meta m = meta_;
  m.FileCount = 2;
  m.ContentHash.erase("README.md");
  m.Modules = {"src"};
  m.VaultHash = pm->Root;
  ASSERT_TRUE(atomicfile::WriteFile(staging + "/meta.json", JsonRecord(MetaJson(m)), 0600));
  Json j = Json::object();
  j["project"] = "p";
  j["vault_hash"] = pm->Root;
  j["previous_vault_hash"] = meta_.VaultHash;
  ASSERT_TRUE(atomicfile::WriteFile(staging + "/" + std::string(kCommitJournal), JsonRecord(j), 0600));
  // Half swapped: the manifest is already new, meta.json still old.
  ASSERT_EQ(rename((staging + "/manifest.enc").c_str(), paths_.manPath("p").c_str()), 0);
  testing::WriteTestFile(paths_.ProjectDir("p") + "/vault.sig", "old signature", 0600);
  EXPECT_FALSE(Verify(paths_, "p"));

  {
    auto held = lockProject(paths_, "p");
    ASSERT_TRUE(held);
    auto done = resumeCommitsUnderLock(paths_, "p");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, std::vector<std::string>{staging});
  }
  auto ok = Verify(paths_, "p");
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  EXPECT_EQ(loadMeta(paths_, "p")->FileCount, 2);
  EXPECT_FALSE(Exists(paths_.ProjectDir("p") + "/vault.sig"));
  EXPECT_FALSE(Exists(staging));
  EXPECT_EQ(Events("settle-commit-resumed").size(), 1u);
  EXPECT_EQ(Events("vault-sig-removed").size(), 1u);
}

}  // namespace
}  // namespace varnox::vault
