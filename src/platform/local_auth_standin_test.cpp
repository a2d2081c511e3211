// The LocalAuthentication stand-in in process: it returns from evaluate at once, answers on
// a thread of its own, cleans up after the prompts of gone processes, and refuses what the
// framework refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/env_test_util.h"
#include "platform/local_auth.h"

namespace varnox::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalAuthStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-localauth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.Set(kLocalAuthDirEnv, dir_);
  }
  void TearDown() override {
    env_.Restore();
    fs::remove_all(dir_);
  }
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/prompts", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string dir_;
  testutil::ScopedEnv env_;
};

TEST_F(LocalAuthStandin, BiometryOnlyAfterASuccessfulCheck) {
  std::ofstream(dir_ + "/biometry") << "2\n";
  auto ctx = NewLocalAuthContext();
  EXPECT_EQ(ctx->BiometryType(), kBiometryNone);
  EXPECT_TRUE(ctx->CanEvaluatePolicy(kPolicyDeviceOwnerAuthentication));
  EXPECT_EQ(ctx->BiometryType(), kBiometryFaceID);
  std::ofstream(dir_ + "/unavailable");
  EXPECT_FALSE(ctx->CanEvaluatePolicy(kPolicyDeviceOwnerAuthentication));
  EXPECT_EQ(ctx->BiometryType(), kBiometryNone);
}

TEST_F(LocalAuthStandin, EvaluateReturnsAtOnceAndRepliesOnItsOwnThread) {
  // A prompt left by a process that is gone goes at the next evaluation.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  fs::create_directories(dir_ + "/prompts");
  fs::create_directories(dir_ + "/answers");
  std::ofstream(dir_ + "/prompts/stale") << gone << "\nold reason";
  std::ofstream(dir_ + "/answers/stale") << "ok";
  std::ofstream(dir_ + "/prompts/live") << getpid() << "\nother prompt";

  auto ctx = NewLocalAuthContext();
  std::promise<std::pair<bool, std::thread::id>> replied;
  ctx->EvaluatePolicy(kPolicyDeviceOwnerAuthentication, "解锁 vault", [&](bool ok) {
    replied.set_value({ok, std::this_thread::get_id()});
  });
  auto fut = replied.get_future();
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(dir_ + "/prompts/stale"));
  EXPECT_FALSE(fs::exists(dir_ + "/answers/stale"));
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  std::string id = prompts[0] == "live" ? prompts[1] : prompts[0];
  std::ifstream in(dir_ + "/prompts/" + id);
  std::string pid, reason;
  std::getline(in, pid);
  std::getline(in, reason);
  EXPECT_EQ(pid, std::to_string(getpid()));
  EXPECT_EQ(reason, "解锁 vault");

  std::ofstream(dir_ + "/answers/" + id) << " ok \n";
  auto [ok, thread] = fut.get();
  EXPECT_TRUE(ok);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(Prompts(), std::vector<std::string>{"live"});
}

// Not on the fixture: a death test's child runs the set-up again and dies before the tear-down,
// which would leave a folder behind per assertion. A refusal touches no file, so the folder
// named here never has to exist.
TEST(LocalAuthStandinRefusal, RefusesWhatTheFrameworkRefuses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::ScopedEnv env;
  env.Set(kLocalAuthDirEnv, "/nonexistent/vx-localauth");
  auto ctx = NewLocalAuthContext();
  EXPECT_DEATH(ctx->EvaluatePolicy(kPolicyDeviceOwnerAuthentication, "", [](bool) {}), "empty localized reason");
  EXPECT_DEATH(ctx->EvaluatePolicy(1, "r", [](bool) {}), "policy 1 is not modelled");
  EXPECT_DEATH(ctx->CanEvaluatePolicy(3), "policy 3 is not modelled");
}

}  // namespace
}  // namespace varnox::platform
