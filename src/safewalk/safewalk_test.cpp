#include "safewalk/safewalk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace varnox::safewalk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SafeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-safewalk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& rel, const std::string& data = "x") {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << data;
  }
  std::vector<std::string> Visited(const std::string& root, int depth) {
    std::vector<std::string> out;
    EXPECT_TRUE(Walk(root, depth, [&](const std::string& p, const Entry&) -> Status {
      out.push_back(p.substr(root.size() + 1));
      return Ok();
    }));
    return out;
  }
  std::string dir_;
};

TEST_F(SafeWalk, WalkVisitsRegularVisibleFilesInOrderWithinDepth) {
  Put("b.txt");
  Put("a/1.txt");
  Put("a/b/c/d/deep.txt");  // depth 5: folder a/b/c/d is at depth 4
  Put("a/b/c/d/e/deeper.txt");
  Put(".hidden");
  Put(".git/config");
  Put("node_modules/x.js");
  Put("src/vendor/y.go");
  Put("target/z");
  fs::create_symlink(dir_ + "/b.txt", dir_ + "/link.txt");
  fs::create_symlink(dir_ + "/a", dir_ + "/linkdir");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Visited(dir_, 4), (std::vector<std::string>{"a/1.txt", "a/b/c/d/deep.txt", "b.txt"}));
  EXPECT_EQ(Visited(dir_, 0), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(Visited(dir_, -3), (std::vector<std::string>{"b.txt"}));
  // A root is walked whatever its name; a root that is a link yields nothing.
  Put(".dot/in.txt");
  EXPECT_EQ(Visited(dir_ + "/.dot", 4), (std::vector<std::string>{"in.txt"}));
  EXPECT_TRUE(Visited(dir_ + "/linkdir", 4).empty());
  EXPECT_TRUE(Visited(dir_ + "/missing", 4).empty());
  // A visit's error ends the walk.
  int n = 0;
  auto st = Walk(dir_, 4, [&](const std::string&, const Entry&) -> Status {
    ++n;
    return Fail("stop");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(n, 1);
}

TEST_F(SafeWalk, ReadFileReadsRegularFilesOnlyAndWithinItsBound) {
  Put("f.txt", "hello");
  auto r = ReadFile(dir_ + "/f.txt", 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
  auto big = ReadFile(dir_ + "/f.txt", 2s, 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ + "/zero");
  fs::create_directories(dir_ + "/d");
  for (const char* special : {"/fifo", "/zero", "/d"}) {
    auto s = ReadFile(dir_ + special, 2s);
    ASSERT_FALSE(s) << special;
    EXPECT_TRUE(Is(s.error(), ErrNotRegular)) << special;
    EXPECT_EQ(s.error().message(), "不是普通文件");
  }
  EXPECT_FALSE(ReadFile(dir_ + "/missing", 2s));
}

TEST_F(SafeWalk, AbandonedJobTimesOutAndBlocksASecondJobOfThePath) {
  std::atomic<bool> release{false};
  auto start = std::chrono::steady_clock::now();
  auto r = RunBounded("/slow", 50ms, [&release](const std::atomic<bool>& cancelled) -> Result<std::string> {
    while (!release) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(cancelled);
    return std::string("late");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrReadTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(PendingReads(), 1);
  bool started = false;
  auto again = RunBounded("/slow", 2s, [&started](const std::atomic<bool>&) -> Result<std::string> {
    started = true;
    return std::string();
  });
  EXPECT_FALSE(again);
  EXPECT_FALSE(started);
  release = true;
  for (int i = 0; i < 2000 && PendingReads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(PendingReads(), 0);
  EXPECT_TRUE(
      RunBounded("/slow", 2s, [](const std::atomic<bool>&) -> Result<std::string> { return std::string("ok"); }));
}

}  // namespace
}  // namespace varnox::safewalk
