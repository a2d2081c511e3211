#include "sandbox/run.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env_test_util.h"
#include "base/fsutil.h"

namespace varnox::sandbox {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/vxrun-XXXXXX";
    dir_ = mkdtemp(t);
    std::filesystem::create_directories(dir_ + "/h");
    std::filesystem::create_directories(dir_ + "/tmp");
    std::filesystem::create_directories(dir_ + "/w");
    env_.Set("HOME", dir_ + "/h");
    env_.Set("VARNOX_ROOT", dir_ + "/h/.varnox");
    env_.Set("TMPDIR", dir_ + "/tmp");
    env_.Set("VARNOX_STANDIN_PASTEBOARD_DIR", dir_ + "/pb");
    env_.Set("VARNOX_STANDIN_KEYCHAIN_DIR", dir_ + "/kc");
    env_.Set("VARNOX_STANDIN_SCREENCAPTURE_DIR", dir_ + "/screen");
    opts_.Mode = "workspace-write";
    opts_.Network = "all";
    opts_.WorkDir = dir_ + "/w";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  SandboxOptions opts_;
  testutil::ScopedEnv env_;
};

TEST_F(RunTest, StatusesAndEnvironment) {
  EXPECT_EQ(*sandbox::Run({"/bin/sh", "-c", "exit 3"}, opts_), 3);
  EXPECT_EQ(*sandbox::Run({"/bin/sh", "-c", "kill -9 $$"}, opts_), -1);
  EXPECT_EQ(*sandbox::Run({"no-such-command-here"}, opts_), 127);  // the shell's report, no error
  // secrets are scrubbed, the caller's variables laid over, the stand-in stores kept
  env_.Set("OPENAI_API_KEY", "sk-secret");
  opts_.Env = {{"VX_EXTRA", "1"}};
  std::string out = dir_ + "/w/env";
  ASSERT_EQ(*sandbox::Run({"/bin/sh", "-c", "env > " + out + "; umask >> " + out}, opts_), 0);
  auto env = fsutil::ReadFile(out);
  ASSERT_TRUE(env);
  EXPECT_THAT(*env, ::testing::Not(::testing::HasSubstr("sk-secret")));
  EXPECT_THAT(*env, ::testing::HasSubstr("VX_EXTRA=1\n"));
  EXPECT_THAT(*env, ::testing::HasSubstr("VARNOX_STANDIN_PASTEBOARD_DIR=" + dir_ + "/pb\n"));
  EXPECT_THAT(*env, ::testing::HasSubstr("0077"));
  // the child gets SIGPIPE back at its default even when this process ignores it
  signal(SIGPIPE, SIG_IGN);
  std::string ign = dir_ + "/w/ign";
  ASSERT_EQ(*sandbox::Run({"/bin/sh", "-c", "grep SigIgn /proc/self/status > " + ign}, opts_), 0);
  auto line = fsutil::ReadFile(ign);
  ASSERT_TRUE(line);
  unsigned long long mask = std::stoull(line->substr(line->find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *line;
  signal(SIGPIPE, SIG_DFL);
}

TEST_F(RunTest, Refusals) {
  auto empty = sandbox::Run({}, opts_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sandbox: 空命令");
  opts_.Mode = "full";
  auto full = sandbox::Run({"/bin/true"}, opts_);
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), ::testing::HasSubstr("--i-accept-full-sandbox"));
  opts_.Mode = "workspace-write";
  opts_.WorkDir = dir_ + "/missing";
  EXPECT_FALSE(sandbox::Run({"/bin/true"}, opts_));
}

TEST_F(RunTest, StartGroupRunsInItsOwnGroup) {
  auto started = StartGroup({"/bin/sh", "-c", "exit 0"}, opts_);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(getpgid(started->pid), started->pid);
  int st = 0;
  waitpid(started->pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  started->cleanup();
}

}  // namespace
}  // namespace varnox::sandbox
