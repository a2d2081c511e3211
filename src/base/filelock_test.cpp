#include "base/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/temp_home.h"

namespace varnox {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Whether a child process gets the lock without waiting.
  static bool ChildCanTake(const std::string& path, const FileLockOptions& opts = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      auto l = FileLock::TryTake(path, opts);
      _exit(l && l->held() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  testutil::TempDir tmp_{"vx-filelock"};
  const std::string dir_ = tmp_.path;
};

TEST_F(FileLockTest, HeldLockKeepsOthersOutUntilReleased) {
  std::string path = dir_ + "/a.lock";
  auto l = FileLock::Take(path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->held());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ChildCanTake(path));
  // the lock belongs to the open file: a second one in this process is refused too
  auto again = FileLock::TryTake(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->held());
  FileLock moved = std::move(*l);
  EXPECT_FALSE(ChildCanTake(path));
  moved.Release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(ChildCanTake(path));
}

TEST_F(FileLockTest, SharedLocksShareAndKeepWritersOut) {
  std::string path = dir_ + "/s.lock";
  auto r = FileLock::Take(path, {.shared = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(ChildCanTake(path, {.shared = true}));
  EXPECT_FALSE(ChildCanTake(path));
}

TEST_F(FileLockTest, FolderLock) {
  auto l = FileLock::Take(dir_, {.directory = true});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_FALSE(ChildCanTake(dir_, {.directory = true}));
}

// A lock that cannot be taken is an error with the operating system's text, never an
// unheld lock that a caller might run without.
TEST_F(FileLockTest, UntakeableLockIsAnError) {
  ASSERT_EQ(symlink("a.lock", (dir_ + "/link.lock").c_str()), 0);
  struct Case {
    std::string path;
    FileLockOptions opts;
    std::string want;
  } cases[] = {
      {dir_ + "/missing/x.lock", {}, "open " + dir_ + "/missing/x.lock: No such file or directory"},
      {dir_ + "/none", {.directory = true}, "open " + dir_ + "/none: No such file or directory"},
      {dir_ + "/link.lock", {.follow_links = false}, "open " + dir_ + "/link.lock: Too many levels of symbolic links"},
      {dir_ + "/never.lock", {.create = false}, "open " + dir_ + "/never.lock: No such file or directory"},
  };
  for (const auto& c : cases) {
    for (bool wait : {true, false}) {
      auto l = wait ? FileLock::Take(c.path, c.opts) : FileLock::TryTake(c.path, c.opts);
      ASSERT_FALSE(l) << c.path;
      EXPECT_EQ(l.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace varnox
