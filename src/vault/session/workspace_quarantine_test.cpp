#include "vault/session/workspace_quarantine_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/strfmt.h"
#include "vault/home/home_test_util.h"
#include "vault/session/quarantine_container.h"
#include "vxve1/vxve1_testing.h"

namespace fs = std::filesystem;

namespace varnox::vault {
namespace {

using testing::ModeOf;
using testing::ReadTestFile;
using testing::TempHome;
using testing::WriteTestFile;

// The containers of a batch, opened: original path -> (content, header).
std::map<std::string, std::pair<std::string, QHeader>> OpenBatch(const std::string& batch) {
  std::map<std::string, std::pair<std::string, QHeader>> out;
  for (auto& e : fs::directory_iterator(batch)) {
    QHeader h;
    auto content = OpenQuarantineFile(e.path().string(), h);
    EXPECT_TRUE(content) << e.path();
    if (content) out[h.OrigPath] = {*content, h};
  }
  return out;
}

class WorkspaceQuarantineTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    vxve1::ForgetKeyForTest();
    paths_ = NewPaths(root_);
    ASSERT_TRUE(paths_.Ensure());
    ws_ = paths_.PlainDir("proj");
  }
  void TearDown() override {
    vxve1::ForgetKeyForTest();
    TempHome::TearDown();
  }
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(ws_ + "/" + rel).parent_path());
    WriteTestFile(ws_ + "/" + rel, data, 0600);
  }
  std::vector<std::string> Batches() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(paths_.Quarantine)) out.push_back(e.path().string());
    return out;
  }
  std::vector<Json> AuditLines() const {
    std::vector<Json> out;
    std::ifstream in(paths_.Audit + "/vault.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ParseJson(line).value());
    return out;
  }

  Paths paths_;
  std::string ws_;
};

TEST_F(WorkspaceQuarantineTest, NoWorkspaceIsNothingToDo) {
  auto r = quarantinePlainDir(paths_, "proj", kReasonOrphanPlain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(Batches().empty());
}

TEST_F(WorkspaceQuarantineTest, SealsEveryFileAndRemovesTheWorkspace) {
  Put(".varnox-guard.md", "# guard\n");
  Put("src/deep/main.go", "package main\n");
  fs::create_directories(ws_ + "/empty/inner");

  auto r = quarantinePlainDir(paths_, "proj", kReasonWorkStartStale);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(
      std::regex_match(fs::path(*r).filename().string(), std::regex(R"(work-start-stale-proj-\d{8}-\d{6}\.\d{3})")))
      << *r;
  EXPECT_EQ(fs::path(*r).parent_path().string(), paths_.Quarantine);
  EXPECT_EQ(ModeOf(*r), 0700u);
  EXPECT_FALSE(fs::exists(ws_));

  auto sealed = OpenBatch(*r);
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed[ws_ + "/.varnox-guard.md"].first, "# guard\n");
  const auto& [content, hdr] = sealed[ws_ + "/src/deep/main.go"];
  EXPECT_EQ(content, "package main\n");
  EXPECT_EQ(hdr.Reason, "work-start-stale");
  EXPECT_EQ(hdr.Project, "proj");
  EXPECT_EQ(hdr.Batch, fs::path(*r).filename().string());
}

TEST_F(WorkspaceQuarantineTest, LinksInsideAreLeftAndNeverFollowed) {
  std::string outside = base_ + "/outside";
  fs::create_directories(outside);
  WriteTestFile(outside + "/real.txt", "not ours", 0600);
  Put("a.txt", "a");
  fs::create_directories(ws_ + "/sub");
  fs::create_symlink(outside + "/real.txt", ws_ + "/sub/file-link");
  fs::create_symlink(outside, ws_ + "/dir-link");

  auto r = quarantinePlainDir(paths_, "proj", kReasonOrphanPlain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(OpenBatch(*r).size(), 1u);
  EXPECT_FALSE(fs::exists(ws_ + "/a.txt"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/sub/file-link"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/dir-link"));
  EXPECT_EQ(ReadTestFile(outside + "/real.txt"), "not ours");
}

TEST_F(WorkspaceQuarantineTest, WorkspaceThatIsALinkIsRefused) {
  std::string outside = base_ + "/elsewhere";
  fs::create_directories(outside + "/src");
  WriteTestFile(outside + "/src/code.txt", "someone else's", 0600);
  fs::create_symlink(outside, ws_);

  std::string batch = "unchanged";
  auto r = quarantinePlainDir(paths_, "proj", kReasonTTLSettleFailed, &batch);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("符号链接"), std::string::npos) << r.error().message();
  EXPECT_EQ(batch, "");
  EXPECT_TRUE(fs::is_symlink(ws_));
  EXPECT_EQ(ReadTestFile(outside + "/src/code.txt"), "someone else's");
  EXPECT_TRUE(Batches().empty());
}

TEST_F(WorkspaceQuarantineTest, FileThatCannotBeSealedStaysAndIsAudited) {
  Put("ok.txt", "fine");
  Put("big/huge.bin", "");
  ASSERT_EQ(truncate((ws_ + "/big/huge.bin").c_str(), kQuarantineMaxBytes + 1), 0);

  std::string batch;
  auto r = quarantinePlainDir(paths_, "proj", kReasonTTLMaterializing, &batch);
  ASSERT_FALSE(r);
  std::string huge = ws_ + "/big/huge.bin";
  EXPECT_EQ(r.error().message(),
            "有 1 个文件没能加密隔离，明文仍在原处：" + huge + "（超过隔离上限 512MB，不动原件：" + huge + "）");
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(OpenBatch(batch).size(), 1u);
  EXPECT_FALSE(fs::exists(ws_ + "/ok.txt"));
  EXPECT_TRUE(fs::exists(huge));

  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "quarantine-seal-failed");
  EXPECT_EQ(lines[0]["path"], huge);
  EXPECT_EQ(lines[0]["why"], "ttl-materializing");
  EXPECT_EQ(lines[0]["project"], "proj");
  EXPECT_EQ(lines[0]["err"], "超过隔离上限 512MB，不动原件：" + huge);
}

// The tree is looked through on the pool, but files are sealed, and failures told and
// audited, in the walk's order: sorted names, depth first.
TEST_F(WorkspaceQuarantineTest, FailuresComeInTheWalksOrder) {
  const std::vector<std::string> huge = {"a/b/z.bin", "a/c.bin", "b.bin", "m/n/o/p.bin", "z/a.bin"};
  for (const auto& rel : {"z/b/ok.txt", "a/ok.txt", "m/ok.txt", "b/ok.txt"}) Put(rel, rel);
  for (const auto& rel : huge) {
    Put(rel, "");
    ASSERT_EQ(truncate((ws_ + "/" + rel).c_str(), kQuarantineMaxBytes + 1), 0);
  }
  std::string batch;
  auto r = quarantinePlainDir(paths_, "proj", kReasonOrphanPlain, &batch);
  ASSERT_FALSE(r);
  std::string want = Sprintf("有 %d 个文件没能加密隔离，明文仍在原处：", huge.size());
  for (size_t i = 0; i < huge.size(); ++i) {
    std::string p = ws_ + "/" + huge[i];
    want += (i ? "; " : "") + p + "（超过隔离上限 512MB，不动原件：" + p + "）";
  }
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(OpenBatch(batch).size(), 4u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), huge.size());
  for (size_t i = 0; i < huge.size(); ++i) EXPECT_EQ(lines[i]["path"], ws_ + "/" + huge[i]);
}

TEST_F(WorkspaceQuarantineTest, RefusesNamesThatLeaveTheirFolder) {
  for (const char* bad : {"", ".", "..", "a/b", "../plain"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(quarantinePlainDir(paths_, bad, kReasonOrphanPlain));
    EXPECT_FALSE(quarantinePlainDir(paths_, "proj", bad));
  }
  EXPECT_TRUE(Batches().empty());
}

}  // namespace
}  // namespace varnox::vault
