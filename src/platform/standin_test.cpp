// The stand-in programs, run as the system runs them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keychain_store.h"
#include "platform/keychain_vx.h"
#include "platform/pasteboard_store.h"
#include "platform/process.h"
#include "platform/standin_control.h"
#include "platform/tools.h"

namespace varnox::platform {
namespace {

using ::testing::HasSubstr;

constexpr char kNotFound[] =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/vxstandin-XXXXXX";
    dir_ = mkdtemp(t.data());
    kc_ = dir_ + "/kc";
    pb_ = dir_ + "/pb";
    // In-process reads below look at the same store as the programs.
    setenv(kKeychainDirEnv, kc_.c_str(), 1);
    setenv(kPasteboardDirEnv, pb_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kKeychainDirEnv);
    unsetenv(kPasteboardDirEnv);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RunResult Run(Tool tool, std::vector<std::string> args, std::string input = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    args.insert(args.begin(), ToolPath(tool));
    auto r = platform::Run({.argv = args, .stdin_data = input, .timeout = timeout, .env = std::nullopt, .cwd = ""});
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  }
  RunResult Security(std::vector<std::string> args, std::string input = "") {
    return Run(Tool::Security, std::move(args), std::move(input));
  }
  std::string dir_, kc_, pb_;
};

TEST_F(StandinTest, SecurityFindAddDelete) {
  auto miss = Security({"find-generic-password", "-s", "varnox", "-a", "k", "-w"});
  EXPECT_EQ(miss.exit_code, 44);
  EXPECT_EQ(miss.err, kNotFound);
  EXPECT_EQ(miss.out, "");

  auto add = Security({"add-generic-password", "-a", "k", "-s", "varnox", "-w", "v1", "-T", "/bin/sh"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  auto dup = Security({"add-generic-password", "-a", "k", "-s", "varnox", "-w", "second-secret"});
  EXPECT_EQ(dup.exit_code, 45);
  EXPECT_THAT(dup.err, HasSubstr("The specified item already exists in the keychain."));
  auto upd = Security({"add-generic-password", "-U", "-a", "k", "-s", "varnox", "-w", "second-secret", "-T",
                       ToolPath(Tool::Security), "-T", "/bin/sh"});
  EXPECT_EQ(upd.exit_code, 0) << upd.err;

  auto find = Security({"find-generic-password", "-s", "varnox", "-a", "k", "-w"});
  EXPECT_EQ(find.exit_code, 0);
  EXPECT_EQ(find.out, "second-secret\n");
  KeychainItem item;
  ASSERT_EQ(OpenLoginKeychain()->Find("varnox", "k", &item), kSecSuccess);
  EXPECT_EQ(item.trusted_apps, (std::vector<std::string>{ToolPath(Tool::Security), "/bin/sh"}));

  auto attrs = Security({"find-generic-password", "-s", "varnox"});  // account not given: any
  EXPECT_EQ(attrs.exit_code, 0);
  EXPECT_THAT(attrs.out, HasSubstr("\"acct\"<blob>=\"k\""));
  // The secret never shows without -w (a value no temporary folder name can hold).
  EXPECT_THAT(attrs.out, ::testing::Not(HasSubstr("second-secret")));

  auto del = Security({"delete-generic-password", "-s", "varnox", "-a", "k"});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  auto del2 = Security({"delete-generic-password", "-s", "varnox", "-a", "k"});
  EXPECT_EQ(del2.exit_code, 44);
  EXPECT_EQ(del2.err, kNotFound);

  auto bad_app = Security({"add-generic-password", "-a", "x", "-s", "varnox", "-w", "v", "-T", "/no/such/app"});
  EXPECT_NE(bad_app.exit_code, 0);
  EXPECT_EQ(OpenLoginKeychain()->Find("varnox", "x", nullptr), kSecItemNotFound);
  EXPECT_EQ(Security({"no-such-command"}).exit_code, 2);
}

TEST_F(StandinTest, SecurityInteractiveQuoting) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"add-generic-password -U -s varnox -a k -w plain\n", "plain"},
      {"add-generic-password -U -s varnox -a k -w \"two words\"\n", "two words"},
      {"add-generic-password -U -s varnox -a k -w 'single \"kept\" \\n'\n", "single \"kept\" \\n"},
      {"add-generic-password -U -s varnox -a k -w \"esc \\\" \\\\ \\$ \\` \\n\"\n", "esc \" \\ $ ` \\n"},
      {"add-generic-password -U -s varnox -a k -w \"line1\nline2\n\"\n", "line1\nline2\n"},
      {"add-generic-password -U -s varnox -a k -w \"\"\n", ""},
      {"add-generic-password -U -s varnox -a k -w a\\ b\"c\"'d'\n", "a bcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Security({"-i"}, c.line);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    KeychainItem item;
    ASSERT_EQ(OpenLoginKeychain()->Find("varnox", "k", &item), kSecSuccess);
    EXPECT_EQ(item.data.view(), c.want);
  }
  // Several commands; the status is that of the last.
  auto many = Security({"-i"}, "delete-generic-password -s varnox -a k\n\nfind-generic-password -s varnox -a k -w\n");
  EXPECT_EQ(many.exit_code, 44);
  EXPECT_THAT(many.err, HasSubstr("could not be found"));
  auto unterminated = Security({"-i"}, "add-generic-password -s varnox -a k -w \"open\n");
  EXPECT_NE(unterminated.exit_code, 0);
  EXPECT_EQ(OpenLoginKeychain()->Find("varnox", "k", nullptr), kSecItemNotFound);
}

TEST_F(StandinTest, SecurityAndInProcessShareOneKeychain) {
  ASSERT_EQ(Security({"add-generic-password", "-a", "k", "-s", "varnox", "-w", "tool"}).exit_code, 0);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vx_get("varnox", "k", &out, &len), kSecSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "tool");
  std::free(out);
  const uint8_t data[] = {'i', 'n'};
  ASSERT_EQ(vx_add("varnox", "k", data, 2, nullptr, 0, 1, 1), kSecSuccess);
  EXPECT_EQ(Security({"find-generic-password", "-s", "varnox", "-a", "k", "-w"}).out, "in\n");
}

TEST_F(StandinTest, SecurityLockFailAndHangControls) {
  FileKeychainStore store(kc_);
  ASSERT_EQ(Security({"lock-keychain"}).exit_code, 0);
  EXPECT_TRUE(store.Locked());
  EXPECT_EQ(vx_keychain_locked(), 1);
  // A locked keychain makes the tool wait on its unlock dialog.
  auto t0 = std::chrono::steady_clock::now();
  auto waiting = Run(Tool::Security, {"find-generic-password", "-s", "varnox", "-a", "k", "-w"}, "",
                     std::chrono::milliseconds(500));
  EXPECT_TRUE(waiting.timed_out);
  ASSERT_EQ(Security({"unlock-keychain", "-p", "pw"}).exit_code, 0);
  EXPECT_FALSE(store.Locked());

  ASSERT_TRUE(store.SetFailWrite(true));
  auto failed = Security({"add-generic-password", "-a", "k", "-s", "varnox", "-w", "v"});
  EXPECT_EQ(failed.exit_code, 220);
  EXPECT_THAT(failed.err, HasSubstr("I/O error"));
  ASSERT_TRUE(store.SetFailWrite(false));

  ASSERT_TRUE(store.SetHangSeconds(30));
  t0 = std::chrono::steady_clock::now();
  auto hung =
      Run(Tool::Security, {"find-generic-password", "-s", "varnox", "-a", "k"}, "", std::chrono::milliseconds(1000));
  EXPECT_TRUE(hung.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(store.SetHangSeconds(0));
  EXPECT_EQ(Security({"find-generic-password", "-s", "varnox", "-a", "k"}).exit_code, 44);
}

TEST_F(StandinTest, PasteboardCopyPasteAndEmpty) {
  EXPECT_EQ(Run(Tool::Pbpaste, {}).out, "");
  ASSERT_EQ(Run(Tool::Pbcopy, {}, std::string("a\0b\n", 4)).exit_code, 0);
  EXPECT_EQ(Run(Tool::Pbpaste, {}).out, std::string("a\0b\n", 4));
  struct stat st;
  ASSERT_EQ(stat((pb_ + "/contents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Run(Tool::Pbcopy, {}, "").exit_code, 0);
  EXPECT_EQ(Run(Tool::Pbpaste, {}).out, "");

  ASSERT_EQ(Run(Tool::Pbcopy, {}, "keep").exit_code, 0);
  ASSERT_TRUE(SetControlFile(pb_, kFailWriteFile, true));
  auto failed = Run(Tool::Pbcopy, {}, "");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, HasSubstr("pbcopy: "));
  EXPECT_EQ(Run(Tool::Pbpaste, {}).out, "keep");
  ASSERT_TRUE(SetControlFile(pb_, kFailWriteFile, false));
  ASSERT_TRUE(SetControlFile(pb_, kHangSecondsFile, true, "30"));
  EXPECT_TRUE(Run(Tool::Pbcopy, {}, "", std::chrono::milliseconds(500)).timed_out);
}

}  // namespace
}  // namespace varnox::platform
