#include "vault/home/lock_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "vault/home/home_test_util.h"

namespace varnox::vault {
namespace {

using testing::ModeOf;

class ProjectLockTest : public testing::TempHome {
 protected:
  std::string lockFile(const std::string& name) { return root_ + "/control/locks/" + name + ".lock"; }

  // Whether a fresh open of the file could take the lock right now (its own open file, so
  // it competes like another process would).
  bool freeNow(const std::string& name) {
    int fd = open(lockFile(name).c_str(), O_RDWR);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
};

TEST_F(ProjectLockTest, CreatesPrivateLockFileAndHoldsIt) {
  Paths p = NewPaths(root_);
  {
    auto lock = lockProject(p, "demo");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(ModeOf(root_ + "/control/locks"), 0700u);
    EXPECT_EQ(ModeOf(lockFile("demo")) & 0777, 0600u);
    EXPECT_FALSE(freeNow("demo"));

    // Another process sees it taken too.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(lockFile("demo").c_str(), O_RDWR);
      _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(freeNow("demo"));
}

TEST_F(ProjectLockTest, ExistingLockFileIsNotTruncated) {
  Paths p = NewPaths(root_);
  ASSERT_TRUE(lockProject(p, "demo"));
  testing::WriteTestFile(lockFile("demo"), "keep", 0600);
  auto lock = lockProject(p, "demo");
  ASSERT_TRUE(lock);
  struct stat st;
  ASSERT_EQ(stat(lockFile("demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(ProjectLockTest, SecondHolderWaitsAndDifferentProjectsDoNot) {
  Paths p = NewPaths(root_);
  auto first = lockProject(p, "a");
  ASSERT_TRUE(first);
  // Another project and the registry are independent locks.
  auto other = lockProject(p, "b");
  ASSERT_TRUE(other);
  auto keys = lockProject(p, kKeysLockName);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(std::filesystem::exists(lockFile("keys")));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lockProject(p, "a");  // same process, own open file: waits like anyone
    got = second.has_value();
  });
  EXPECT_FALSE(got.load());
  first->Release();
  EXPECT_FALSE(first->held());
  waiter.join();
  EXPECT_TRUE(got.load());
}

// A wait longer than the notice delay is told once; a free lock is taken without a word.
TEST_F(ProjectLockTest, NoticingLockSaysOnceThatItWaits) {
  Paths p = NewPaths(root_);
  std::atomic<int> told{0};
  auto free = lockProjectNoticing(p, "a", std::chrono::milliseconds(50), [&] { ++told; });
  ASSERT_TRUE(free && free->held());
  EXPECT_EQ(told, 0);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lockProjectNoticing(p, "a", std::chrono::milliseconds(50), [&] { ++told; });
    got = second && second->held();
  });
  while (told == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(got.load());
  free->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(told, 1);
  // A refused name never reaches a lock path.
  EXPECT_FALSE(lockProjectNoticing(p, "../x", std::chrono::milliseconds(0), nullptr));
}

TEST_F(ProjectLockTest, MovedLockIsReleasedOnce) {
  Paths p = NewPaths(root_);
  auto lock = lockProject(p, "a");
  ASSERT_TRUE(lock);
  ProjectLock moved = std::move(*lock);
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(freeNow("a"));
  moved = ProjectLock();
  EXPECT_TRUE(freeNow("a"));
}

TEST_F(ProjectLockTest, OperatingSystemErrorsComeBackUnchanged) {
  testing::MakeDir(root_);
  testing::WriteTestFile(root_ + "/control", "", 0600);
  auto lock = lockProject(NewPaths(root_), "a");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "mkdir " + root_ + "/control: Not a directory");
}

}  // namespace
}  // namespace varnox::vault
