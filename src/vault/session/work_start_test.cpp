#include "vault/session/work_start_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env_test_util.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session_home_test_util.h"

namespace varnox::vault {
namespace {

using testing::ModeOf;
using testing::ReadTestFile;

TEST(MatchPathOnly, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"src", "src/a.txt", true},     {"src", "src", true},
      {"src", "srcx/a.txt", false},   {"src/", "src/a.txt", false},
      {"*.md", "README.md", true},    {"*.md", "docs/a.md", false},
      {"**/*.md", "docs/a.md", true}, {"**/*.md", "README.md", false},
      {"**.md", "README.md", true},   {"**.md", "docs/a.md", true},
      {"a?*.txt", "a?b.txt", true},   {"a?*.txt", "ab.txt", false},
      {"  src  ", "src/x", true},     {"", "src", false},
      {"   ", "src", false},          {"数据/*", "数据/表.csv", true},
      {"a.c", "abc", false},          {"[ab]*", "[ab]x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPathOnly(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
}

// Stars that could each take any run of a long path: the answer comes at once, not after an
// exponential search (which took minutes with the project lock held).
TEST(MatchPathOnly, ManyStarsOverALongPathAnswerAtOnce) {
  std::string path;
  while (path.size() < 3000) path += "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/";
  path += "bbbb.txt";
  EXPECT_FALSE(matchPathOnly("**b**b**b**z", path));
  EXPECT_FALSE(matchPathOnly("**b**b**b**b**b**b**b**b**b**b**b**b**z", path));
  EXPECT_FALSE(matchPathOnly("*b*b*b*b*b*b*b*b*b*b*z", std::string(3000, 'b')));
  EXPECT_TRUE(matchPathOnly("**b**b**b**.txt", path));
  EXPECT_TRUE(matchPathOnly("*b*b*b*b*b*b*b*b*b*b*", std::string(3000, 'b')));
  EXPECT_TRUE(matchPathOnly("***.txt", "a/b.txt"));  // "**" then "*"
  EXPECT_FALSE(matchPathOnly("*/*", "a/b/c"));
  EXPECT_TRUE(matchPathOnly("*/**", "a/b/c"));
}

class WorkStartTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    Put("src/a.c", "int a;\n", 0755);
    Put("src/b.c", "int b;\n", 0644);
    Put("src/same.c", "int a;\n", 0400);
    Put("README.md", "# r\n", 0644);
    Put("docs/x.md", "doc\n", 0644);
    Put(".env", "TOKEN=1\n", 0644);
    auto m = Lock(paths_, src_, "p");
    ASSERT_TRUE(m) << m.error().message();
  }
};

TEST_F(WorkStartTest, ReleasesFilesWritesMarkerAndKey) {
  auto s = WorkStart(paths_, "p", 0, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TTL, 7200);
  EXPECT_EQ(s->ExpiresAt - s->StartedAt, std::chrono::seconds(7200));
  EXPECT_FALSE(s->Materializing);
  EXPECT_EQ(s->Released, (std::vector<std::string>{"README.md", "docs/x.md", "src/a.c", "src/b.c", "src/same.c"}));
  EXPECT_EQ(s->Modules, (std::vector<std::string>{"_root", "docs", "src"}));
  EXPECT_EQ(ReadTestFile(WS("src/same.c")), "int a;\n");  // one object serves both copies
  EXPECT_FALSE(Exists(WS(".env")));                       // secret withheld
  EXPECT_EQ(ModeOf(WS("src/a.c")), 0700u);
  EXPECT_EQ(ModeOf(WS("src/b.c")), 0600u);
  EXPECT_EQ(ModeOf(WS("src/same.c")), 0600u);
  EXPECT_EQ(ModeOf(WS("src")), 0700u);
  EXPECT_EQ(ModeOf(WS(".varnox-guard.md")), 0600u);
  EXPECT_NE(ReadTestFile(WS(".varnox-guard.md")).find("- 允许读写的目录：**仅** `" + WS() + "`\n"), std::string::npos);
  std::string marker = ReadTestFile(paths_.SessionMarker("p"));
  EXPECT_EQ(marker.find("materializing"), std::string::npos);
  EXPECT_EQ(StateOf(paths_, "p"), StateActive);
  EXPECT_TRUE(loadSessionDEK(paths_, "p"));
  auto ev = Events("work-start");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["released"], 5);
  EXPECT_EQ(ev[0]["withheld"], 1);
  EXPECT_EQ(ev[0]["ttl"], 7200);
  EXPECT_EQ(ev[0]["allow_sensitive"], false);
}

TEST_F(WorkStartTest, Selections) {
  struct Case {
    const char* name;
    WorkStartOptions opts;
    bool sensitive;
    std::vector<std::string> released;
  } cases[] = {
      {"modules", {.Modules = {"docs"}, .Only = {}}, false, {"docs/x.md"}},
      {"only wins over modules", {.Modules = {"docs"}, .Only = {"src/a.c", "*.md"}}, false, {"README.md", "src/a.c"}},
      {"secret with allow", {.Modules = {}, .Only = {".env"}}, true, {".env"}},
      {"secret without allow", {.Modules = {}, .Only = {".env"}}, false, {}},
  };
  for (const auto& c : cases) {
    auto s = WorkStart(paths_, "p", 60, c.sensitive, c.opts);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->Released, c.released) << c.name;
    for (const auto& r : c.released) EXPECT_TRUE(Exists(WS(r))) << c.name << " " << r;
    if (c.released.empty()) {
      std::string marker = ReadTestFile(paths_.SessionMarker("p"));
      EXPECT_NE(marker.find("\"released\": null"), std::string::npos) << marker;
      EXPECT_NE(marker.find("\"modules\": []"), std::string::npos) << marker;
      EXPECT_EQ(Dirs(WS()).size(), 1u);  // the guard page alone
    }
    // End the session the way a settle would, so the next case starts from none.
    std::filesystem::remove_all(WS());
    std::filesystem::remove(paths_.SessionMarker("p"));
    dropSessionDEK(paths_, "p");
  }
}

TEST_F(WorkStartTest, RefusalsChangeNothing) {
  auto none = WorkStart(paths_, "nope", 60, false, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vault: 项目不存在: nope");

  ASSERT_TRUE(WorkStart(paths_, "p", 60, false, {}));
  PutWS("src/a.c", "edited");
  auto again = WorkStart(paths_, "p", 60, false, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrOpDenied));
  EXPECT_NE(again.error().message().find("有活跃工作会话"), std::string::npos);
  EXPECT_EQ(ReadTestFile(WS("src/a.c")), "edited");
}

TEST_F(WorkStartTest, TTLAboveTheLongestSessionIsRefused) {
  struct Case {
    int64_t ttl;
    bool ok;
  };
  for (const auto& c : {Case{kMaxSessionTTL + 1, false}, Case{10000000000, false}, Case{INT64_MAX, false},
                        Case{kMaxSessionTTL, true}}) {
    SCOPED_TRACE(c.ttl);
    auto s = WorkStart(paths_, "p", c.ttl, false, {});
    auto direct = c.ok ? s : workStart(paths_, "p", c.ttl, false, {});
    if (!c.ok) {
      ASSERT_FALSE(s);
      ASSERT_FALSE(direct);
      EXPECT_NE(s.error().message().find("超出上限"), std::string::npos);
      EXPECT_FALSE(Exists(paths_.SessionMarker("p")));
      EXPECT_FALSE(Exists(WS()));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_GT(s->ExpiresAt, s->StartedAt);
    EXPECT_EQ(StateOf(paths_, "p"), StateActive);
  }
}

TEST_F(WorkStartTest, StaleWorkspaceIsQuarantinedOrRemoved) {
  PutWS("src/left.c", "left behind");
  Warnings warnings;
  ASSERT_TRUE(WorkStart(paths_, "p", 60, false, {.WarnTo = &warnings}));
  auto batches = Dirs(paths_.Quarantine, paths_.Quarantine + "/work-start-stale-p-");
  ASSERT_EQ(batches.size(), 1u);
  // The warning comes back to the caller, in the words the command line prints.
  EXPECT_EQ(warnings, Warnings{"[vault] 警告：p 存在旧明文残留，已移入 quarantine: " + batches[0]});
  EXPECT_EQ(Dirs(batches[0]).size(), 1u);
  EXPECT_FALSE(Exists(WS("src/left.c")));
  EXPECT_EQ(Events("stale-plain-quarantine").size(), 1u);

  // An empty workspace goes silently.
  std::filesystem::remove_all(WS());
  std::filesystem::remove(paths_.SessionMarker("p"));
  std::filesystem::create_directories(WS());
  warnings.clear();
  ASSERT_TRUE(WorkStart(paths_, "p", 60, false, {.WarnTo = &warnings}));
  EXPECT_EQ(Dirs(paths_.Quarantine).size(), 1u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(WorkStartTest, InterruptedMaterializingMarkerIsTakenAsStale) {
  ASSERT_TRUE(WorkStart(paths_, "p", 600, false, {}));
  auto s = loadSession(paths_, "p");
  s->Materializing = true;
  ASSERT_TRUE(saveSession(paths_, *s));
  ASSERT_EQ(StateOf(paths_, "p"), StateActive);
  auto again = WorkStart(paths_, "p", 600, false, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Dirs(paths_.Quarantine, paths_.Quarantine + "/work-start-stale-p-").size(), 1u);
  EXPECT_EQ(Events("work-start-stale-marker").size(), 1u);
  EXPECT_EQ(ReadTestFile(WS("src/a.c")), "int a;\n");
}

TEST_F(WorkStartTest, SymlinkedWorkspaceIsRefused) {
  std::string elsewhere = base_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing::WriteTestFile(elsewhere + "/keep.txt", "mine", 0644);
  std::filesystem::create_directories(paths_.Plain);
  ASSERT_EQ(symlink(elsewhere.c_str(), WS().c_str()), 0);
  auto s = WorkStart(paths_, "p", 60, false, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("符号链接"), std::string::npos);
  EXPECT_EQ(Dirs(elsewhere).size(), 1u);
  EXPECT_FALSE(Exists(paths_.SessionMarker("p")));
}

TEST_F(WorkStartTest, QuarantineLeftoverLinksAreNotWrittenThrough) {
  std::string elsewhere = base_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  PutWS("notes.txt", "stale");
  ASSERT_EQ(symlink(elsewhere.c_str(), WS("src").c_str()), 0);
  ASSERT_TRUE(WorkStart(paths_, "p", 60, false, {}));
  EXPECT_TRUE(Dirs(elsewhere).empty());
  EXPECT_EQ(ReadTestFile(WS("src/a.c")), "int a;\n");
}

TEST_F(WorkStartTest, FailureMidWayCleansUp) {
  // The third released file's object is gone.
  auto man = Man();
  const FileEntry* e = Entry(man, "src/a.c");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(unlink(paths_.objPath("p", e->Module, e->SM3).c_str()), 0);
  auto s = WorkStart(paths_, "p", 60, false, {});
  ASSERT_FALSE(s);
  EXPECT_FALSE(Exists(WS()));
  EXPECT_FALSE(Exists(paths_.SessionMarker("p")));
  EXPECT_FALSE(loadSessionDEK(paths_, "p"));
  EXPECT_EQ(StateOf(paths_, "p"), StateNone);
}

// On the pool, work start writes what one thread writes (the same files, contents and modes)
// and, with several broken objects, fails at the first one in manifest order.
TEST_F(WorkStartTest, OnThePoolWritesAndFailsAsOneThread) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 150; ++i) tree[Sprintf("m%d/d%d/f%03d.txt", i % 3, i % 7, i)] = Sprintf("body %d", i);
  PutTree(tree);
  ASSERT_TRUE(Lock(paths_, src_, "q"));
  testutil::ScopedEnv env;
  auto run = [&](const std::optional<std::string>& jobs) {
    env.Set(std::string(settings::kJobs.name), jobs);
    auto s = WorkStart(paths_, "q", 60, false, {});
    std::string out = s ? "ok\n" : s.error().message();
    if (!s) return out;
    for (auto& f : std::filesystem::recursive_directory_iterator(WS("", "q"))) {
      std::string rel = std::filesystem::relative(f.path(), WS("", "q")).string();
      out += Sprintf("%s %o %s\n", rel, int64_t(ModeOf(f.path().string())),
                     f.is_regular_file() ? ReadTestFile(f.path().string()) : std::string("dir"));
    }
    std::filesystem::remove_all(WS("", "q"));
    (void)unlink(paths_.SessionMarker("q").c_str());
    dropSessionDEK(paths_, "q");
    return out;
  };
  std::string one = run("1");
  ASSERT_TRUE(one.starts_with("ok")) << one;
  auto lines = [](const std::string& text) {  // the walk's order is the file system's
    std::vector<std::string> v;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      v.push_back(text.substr(at, nl - at));
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(lines(run(std::nullopt)), lines(one));
  EXPECT_EQ(lines(run("8")), lines(one));

  auto man = Man("q");
  auto objOf = [&](size_t i) { return paths_.objPath("q", man.Files[i].Module, man.Files[i].SM3); };
  ASSERT_EQ(unlink(objOf(140).c_str()), 0);
  std::string late = run("1");
  EXPECT_NE(late.find(man.Files[140].SM3), std::string::npos) << late;
  ASSERT_EQ(unlink(objOf(20).c_str()), 0);
  std::string early = run("1");
  EXPECT_NE(early.find(man.Files[20].SM3), std::string::npos) << early;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run("8"), early);
    EXPECT_EQ(run(std::nullopt), early);
    EXPECT_FALSE(Exists(WS("", "q")));
  }
}

}  // namespace
}  // namespace varnox::vault
