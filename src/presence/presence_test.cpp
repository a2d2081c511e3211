// The presence helper as its caller sees it: command line, one line of output and the exit
// status, over the LocalAuthentication stand-in. Every case runs against the shipped helper
// and against its ThreadSanitizer build, where a data race ends the run with status 66.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

struct Out {
  int code = -1;
  std::string out, err;
};

class Presence : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bin_ = std::string(VARNOX_BINARY_DIR) + "/" + GetParam();
    ASSERT_TRUE(fs::exists(bin_)) << bin_;
    char tmpl[] = "/tmp/vx-presence-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/localauth";
    fs::create_directories(store_);
    // A kernel whose address layout the sanitizer's runtime cannot map stops every run of
    // the ThreadSanitizer build before main: that machine cannot run the check at all.
    if (auto r = Helper({"check"}); r.err.find("FATAL: ThreadSanitizer") != std::string::npos) GTEST_SKIP() << r.err;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Control(const std::string& name, const std::string& content) { std::ofstream(store_ + "/" + name) << content; }
  Out Helper(std::vector<std::string> args) {
    args.insert(args.begin(), bin_);
    auto r = varnox::platform::Run(
        {.argv = std::move(args),
         .stdin_data = "",
         .timeout = 60s,
         .env = std::vector<std::string>{"VARNOX_STANDIN_LOCALAUTH_DIR=" + store_,
                                         "TSAN_OPTIONS=halt_on_error=1:exitcode=66", "PATH=/usr/bin:/bin"},
         .cwd = ""});
    EXPECT_TRUE(r);
    return r ? Out{r->exit_code, r->out, r->err} : Out{};
  }
  // The one open prompt's file, waited for; empty after 20 seconds.
  std::string AwaitPrompt() {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(store_ + "/prompts", ec))
        if (!e.path().filename().string().starts_with(".")) return e.path().string();
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // Runs require with reason, answers its prompt with answer and returns the result.
  Out RequireAnswered(const std::string& reason, const std::string& answer, std::string* prompt_text = nullptr) {
    auto run = std::async(std::launch::async, [&] { return Helper({"require", reason, "extra", "words"}); });
    std::string prompt = AwaitPrompt();
    EXPECT_FALSE(prompt.empty());
    if (prompt_text) *prompt_text = Slurp(prompt);
    // The helper waits as long as the prompt is open.
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    std::string name = fs::path(prompt).filename().string();
    std::ofstream(store_ + "/answers/" + name) << answer << "\n";
    Out out = run.get();
    EXPECT_FALSE(fs::exists(prompt));
    EXPECT_FALSE(fs::exists(store_ + "/answers/" + name));
    return out;
  }

  std::string bin_, dir_, store_;
};

TEST_P(Presence, CheckNamesTheBiometry) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"check", "extra"}}) {
    auto r = Helper(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "password\n");
    EXPECT_EQ(r.err, "");
  }
  struct Case {
    std::string biometry, word;
  };
  for (const Case& c : {Case{"1", "touchid"}, Case{"2", "faceid"}, Case{"4", "opticid"}, Case{"7", "password"},
                        Case{"0", "password"}}) {
    Control("biometry", c.biometry + "\n");
    auto r = Helper({"check"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.word + "\n") << c.biometry;
  }
  Control("unavailable", "");
  auto r = Helper({"check"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "none\n");
  r = Helper({"require", "x"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: 本机没有可用的在场认证（Touch ID / 登录口令）\n");
  EXPECT_FALSE(fs::exists(store_ + "/prompts")) << "no prompt without device-owner authentication";
}

TEST_P(Presence, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  Case cases[] = {
      {{"require"}, "usage: require <reason>\n"},
      // The framework would raise on an empty reason: it never reaches the prompt.
      {{"require", ""}, "usage: require <reason>\n"},
      {{"Check"}, "usage: varnox-presence <check|require <reason>>\n"},
      {{"bogus", "x"}, "usage: varnox-presence <check|require <reason>>\n"},
  };
  for (auto& c : cases) {
    auto r = Helper(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(store_ + "/prompts"));
}

TEST_P(Presence, RequireWaitsForTheOwner) {
  std::string prompt;
  auto r = RequireAnswered("解锁 vault", "ok", &prompt);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
  // The prompt names the waiting process and shows only the first reason word.
  auto nl = prompt.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_GT(std::stol(prompt.substr(0, nl)), 0);
  EXPECT_EQ(prompt.substr(nl + 1), "解锁 vault");

  for (const char* answer : {"cancel", "fail", "nonsense"}) {
    r = RequireAnswered("r", answer);
    EXPECT_EQ(r.code, 3) << answer;
    EXPECT_EQ(r.out, "") << answer;
    EXPECT_EQ(r.err, "error: 在场验证未通过（取消或失败）\n") << answer;
  }
}

TEST_P(Presence, AutoAnswer) {
  Control("auto-answer", "ok\n");
  auto r = Helper({"require", "r"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  Control("auto-answer", "cancel");
  Control("hang-seconds", "1");
  auto t0 = std::chrono::steady_clock::now();
  r = Helper({"require", "r"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(fs::is_empty(store_ + "/prompts"));
}

INSTANTIATE_TEST_SUITE_P(Builds, Presence,
                         ::testing::Values("bin/varnox-presence", "src/presence/varnox-presence-tsan"),
                         [](const auto& info) { return info.index == 0 ? "Shipped" : "ThreadSanitizer"; });

}  // namespace
