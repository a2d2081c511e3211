#include "leakroots/leakroots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"

namespace varnox::leakroots {
namespace {

namespace fs = std::filesystem;

class LeakRoots : public testutil::TempHomeTest {
 protected:
  testutil::TempHomeOptions HomeOptions() const override { return {.prefix = "vx-leakroots"}; }
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(root_);
  }
  void List(const std::string& text) { std::ofstream(root_ + "/sweep-roots.txt") << text; }
};

TEST_F(LeakRoots, DefaultsExtrasExclusionsAndDuplicates) {
  EXPECT_EQ(Roots(), (std::vector<std::string>{home_ + "/Downloads", home_ + "/Desktop", home_ + "/Documents"}));
  fs::create_directories(home_ + "/Desktop");
  fs::create_symlink(home_ + "/Desktop", base_ + "/desk-link");
  List("# comment\n\n  work  \n/srv/extra/\n!~/Documents\n~/work\n" + base_ + "/desk-link\n~/a/../b\n/srv/extra\n");
  EXPECT_EQ(Roots(), (std::vector<std::string>{home_ + "/Downloads", home_ + "/Desktop", home_ + "/work", "/srv/extra/",
                                               home_ + "/b", "/srv/extra"}));  // missing: compared as written
  List("!\nx\n");
  EXPECT_EQ(Roots().size(), 4u);  // "!" names the home itself, which is no default
  unsetenv("HOME");
  EXPECT_TRUE(Roots().empty());
}

TEST_F(LeakRoots, ProbeOutcomes) {
  fs::create_directories(base_ + "/only-dirs/sub");
  fs::create_directories(base_ + "/files");
  std::ofstream(base_ + "/files/a.txt") << "a";
  fs::create_directories(base_ + "/fifo");
  ASSERT_EQ(mkfifo((base_ + "/fifo/p").c_str(), 0600), 0);
  std::ofstream(base_ + "/plain-file") << "x";
  auto got =
      Probe({base_ + "/missing", base_ + "/only-dirs", base_ + "/files", base_ + "/fifo", base_ + "/plain-file"});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].OK);
  EXPECT_EQ(got[0].Reason, "目录不存在（无需授权）");
  EXPECT_EQ(got[1].Reason, "可访问（目录为空）");
  EXPECT_EQ(got[2].Reason, "可访问");
  EXPECT_EQ(got[3].Reason, "可访问");  // opened without blocking
  EXPECT_FALSE(got[4].OK);
  EXPECT_FALSE(got[4].Denied);
  EXPECT_EQ(got[4].Reason.rfind("无法访问：", 0), 0u) << got[4].Reason;
}

TEST_F(LeakRoots, ProbeAsAnotherUserReportsDenial) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::create_directories(base_ + "/closed");
  fs::create_directories(base_ + "/open");
  std::ofstream(base_ + "/open/f") << "x";
  chmod(base_.c_str(), 0755);
  chmod((base_ + "/closed").c_str(), 0);
  chmod((base_ + "/open").c_str(), 0755);
  chmod((base_ + "/open/f").c_str(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto got = Probe({base_ + "/closed", base_ + "/open"});
    std::string out;
    for (const auto& a : got) out += std::string(a.Denied ? "D" : "-") + (a.OK ? "O" : "-") + a.Reason + "\n";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(out, "D-系统拒绝访问该目录（需要授权）\nD-系统拒绝读取该目录下的文件（需要授权）\n");
}

TEST_F(LeakRoots, DiskOfAndVolumes) {
  auto root = diskOf("/");
  if (root) {
    EXPECT_EQ(root->rfind("/dev/", 0), 0u);
    EXPECT_EQ(diskOf(base_), root) << "a folder on the start-up disk";
  }
  EXPECT_FALSE(diskOf("/proc"));
  EXPECT_FALSE(diskOf(base_ + "/missing"));
  EXPECT_TRUE(readOnly(base_ + "/missing"));
}

}  // namespace
}  // namespace varnox::leakroots
