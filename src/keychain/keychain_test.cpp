#include "keychain/keychain.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keychain/keychain_test_env.h"
#include "platform/tools_testing.h"

namespace varnox::keychain {
namespace {

using ::testing::HasSubstr;
using testing::KeychainSandbox;
using ::testing::Not;
using testing::ScopedEnv;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class Route { Isolated, InProc, Tool };

const char* Name(Route r) {
  switch (r) {
    case Route::Isolated:
      return "isolated";
    case Route::InProc:
      return "in-process";
    case Route::Tool:
      return "tool";
  }
  return "";
}

// One route's environment: an isolated HOME for the file store, a keychain-using HOME for
// the other two, always with the login keychain stand-in inside the sandbox.
struct RouteEnv {
  explicit RouteEnv(Route r) : box(r == Route::Isolated ? "/tmp" : "/var/tmp") {
    if (r == Route::InProc) box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  }
  KeychainSandbox box;
};

TEST(KeychainRoutes, SetGetDeleteTable) {
  struct Case {
    std::string name, service, account, secret;
    std::string tool_reads;  // the tool route drops trailing newlines
  };
  const std::vector<Case> cases = {
      {"plain", "varnox", "gateway-token", "0123abcd", "0123abcd"},
      {"empty secret", "varnox", "empty", "", ""},
      {"trailing newlines kept except by the tool", "varnox", "nl", "tok\n\n", "tok"},
      {"names with slash and colon", "varnox", "session-dek-a/b:c", "s3cret", "s3cret"},
      {"service with colon", "varnox-mitm:x", "ca/1", "pem", "pem"},
      {"quotes, blanks and shell characters", "varnox", "q", "a \"b\" 'c' \\d $HOME `x`", "a \"b\" 'c' \\d $HOME `x`"},
      {"inner newline and unicode", "varnox", "u", "第一行\n第二行 ✓", "第一行\n第二行 ✓"},
      {"long", "varnox", "long", std::string(4000, 'k'), std::string(4000, 'k')},
  };
  for (Route route : {Route::Isolated, Route::InProc, Route::Tool}) {
    RouteEnv env(route);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(route)) + ": " + c.name);
      auto absent = Get(c.service, c.account);
      ASSERT_FALSE(absent);
      EXPECT_TRUE(Is(absent.error(), ErrNotFound)) << absent.error().message();

      ASSERT_TRUE(Set(c.service, c.account, "old value")) << "first set";
      auto set = Set(c.service, c.account, c.secret);
      ASSERT_TRUE(set) << set.error().message();
      auto got = Get(c.service, c.account);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->view(), route == Route::Tool ? c.tool_reads : c.secret);

      auto del = Delete(c.service, c.account);
      ASSERT_TRUE(del) << del.error().message();
      auto gone = Get(c.service, c.account);
      ASSERT_FALSE(gone);
      EXPECT_TRUE(Is(gone.error(), ErrNotFound));

      // Deleting an absent item succeeds only in process.
      EXPECT_EQ(Delete(c.service, c.account).has_value(), route == Route::InProc);
    }
  }
}

TEST(KeychainRoutes, IsolatedStoreFiles) {
  KeychainSandbox box("/tmp");
  ASSERT_TRUE(Set("varnox", "a/b:c\nd", "v\n"));
  std::string dir = box.home() + "/.varnox-isolated-keychain";
  std::string file = dir + "/varnox__a_b_c_d";
  EXPECT_EQ(ReadFile(file), "v\n");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The keychain stand-in is never touched under an isolated HOME.
  EXPECT_FALSE(std::filesystem::exists(box.dir() + "/login-keychain"));
}

TEST(KeychainRoutes, ToolWriteAndInProcessReadShareOneKeychain) {
  KeychainSandbox box("/var/tmp");
  ASSERT_TRUE(Set("varnox", "shared", "from tool"));
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  auto got = Get("varnox", "shared");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), "from tool");

  ASSERT_TRUE(Set("varnox", "shared", "from process"));
  box.env().Set("VARNOX_KEYCHAIN_INPROC", std::nullopt);
  got = Get("varnox", "shared");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), "from process");

  // The tool write carries the trusted-application list, starting with the tool itself.
  platform::KeychainItem item;
  ASSERT_TRUE(Set("varnox", "acl", "x"));
  ASSERT_EQ(box.store().Find("varnox", "acl", &item), 0);
  EXPECT_TRUE(item.has_access);
  ASSERT_FALSE(item.trusted_apps.empty());
  EXPECT_EQ(item.trusted_apps[0], platform::ToolPath(platform::Tool::Security));
}

TEST(KeychainRoutes, InProcSwitchNeedsExactlyOne) {
  KeychainSandbox box("/var/tmp");
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1 ");
  ASSERT_TRUE(Set("varnox", "k", "v"));
  // Only the in-process route marks the registry; the tool route ran.
  EXPECT_EQ(ReadACLStats(), std::make_pair(0, 0));
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  ASSERT_TRUE(Get("varnox", "k"));
  EXPECT_EQ(ReadACLStats(), std::make_pair(1, 1));
}

// A stand-in `security` that only records that it ran.
class RecordingTool {
 public:
  explicit RecordingTool(const std::string& dir, const std::string& forward_to = "") {
    path_ = dir + "/security-recorder";
    log_ = dir + "/security-runs.log";
    std::ofstream(path_) << "#!/bin/sh\necho \"$@\" >> '" << log_ << "'\n"
                         << (forward_to.empty() ? "exit 1\n" : "exec '" + forward_to + "' \"$@\"\n");
    chmod(path_.c_str(), 0700);
    platform::SetToolPathForTest(platform::Tool::Security, path_);
  }
  ~RecordingTool() { platform::SetToolPathForTest(platform::Tool::Security, ""); }
  bool ran() const { return std::filesystem::exists(log_); }
  std::string log() const { return ReadFile(log_); }

 private:
  std::string path_, log_;
};

TEST(KeychainTool, LockedKeychainRefusedBeforeAnyRun) {
  KeychainSandbox box("/var/tmp");
  ASSERT_TRUE(box.store().SetLocked(true));
  RecordingTool tool(box.dir());
  EXPECT_TRUE(KeychainLocked());
  const std::string locked = "登录钥匙串已锁定，拒绝调用 security";

  auto got = Get("varnox", "k");
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), ErrNotFound));
  EXPECT_THAT(got.error().message(), HasSubstr("keychain: 读取失败: keychain: " + locked));
  auto set = Set("varnox", "k", "v");
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message(), HasSubstr("keychain: 写入失败: keychain: " + locked));
  EXPECT_FALSE(Delete("varnox", "k"));
  // The login item of an older installation too.
  auto legacy = GetLoginItem("varnox", "master-kek", std::chrono::minutes(2));
  ASSERT_FALSE(legacy);
  EXPECT_THAT(legacy.error().message(), HasSubstr("keychain: 读取失败: keychain: " + locked));
  EXPECT_FALSE(tool.ran());

  ASSERT_TRUE(box.store().SetLocked(false));
  EXPECT_FALSE(KeychainLocked());
}

TEST(KeychainTool, LoginItemReadKeepsItsOwnLimit) {
  KeychainSandbox box("/var/tmp");
  ASSERT_TRUE(box.store().SetHangSeconds(30));
  auto t0 = std::chrono::steady_clock::now();
  auto got = GetLoginItem("varnox", "master-kek", std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("-a master-kek -w]: signal: killed（超过 1 秒时限）"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(KeychainTool, HangingToolKilledAtFiveSeconds) {
  KeychainSandbox box("/var/tmp");
  ASSERT_TRUE(box.store().SetHangSeconds(30));
  using Clock = std::chrono::steady_clock;

  auto t0 = Clock::now();
  auto got = Get("varnox", "k");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), ErrNotFound));
  EXPECT_THAT(got.error().message(),
              HasSubstr("keychain: 读取失败: security [find-generic-password -s varnox -a k -w]: signal: killed"));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));

  // Both runs of a write share one limit.
  t0 = Clock::now();
  auto set = Set("varnox", "k", "v");
  took = Clock::now() - t0;
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message(), HasSubstr("keychain: 写入失败: security [add-generic-password"));
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST(KeychainTool, FailedWriteMasksTheSecret) {
  KeychainSandbox box("/var/tmp");
  ASSERT_TRUE(box.store().SetFailWrite(true));
  const std::string secret = "hunter2-very-secret";
  for (const char* inproc : {"0", "1"}) {  // in process falls through to the tool
    SCOPED_TRACE(inproc);
    box.env().Set("VARNOX_KEYCHAIN_INPROC", inproc);
    auto set = Set("varnox", "k", secret);
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().message(),
                HasSubstr("keychain: 写入失败: security [add-generic-password -a k -s varnox -U -w ****** -T "));
    EXPECT_THAT(set.error().message(), HasSubstr("exit status 220"));
    EXPECT_THAT(set.error().message(), Not(HasSubstr(secret)));
  }
  EXPECT_EQ(ReadACLStats(), std::make_pair(0, 0));
}

TEST(KeychainTool, SecretNeverOnTheCommandLine) {
  KeychainSandbox box("/var/tmp");
  RecordingTool tool(box.dir(), VARNOX_STANDIN_DIR "/security");
  const std::string secret = "never-in-argv-42";
  ASSERT_TRUE(Set("varnox", "k", secret));
  auto got = Get("varnox", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), secret);
  EXPECT_THAT(tool.log(), HasSubstr("delete-generic-password -s varnox -a k"));
  EXPECT_THAT(tool.log(), HasSubstr("-i"));
  EXPECT_THAT(tool.log(), Not(HasSubstr(secret)));
}

TEST(KeychainTool, RunsWithTheAccountHome) {
  KeychainSandbox box("/var/tmp");
  std::string script = box.dir() + "/print-home";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$HOME\"\n";
  chmod(script.c_str(), 0700);
  platform::SetToolPathForTest(platform::Tool::Security, script);
  auto got = Get("varnox", "k");
  platform::SetToolPathForTest(platform::Tool::Security, "");
  ASSERT_TRUE(got);
  EXPECT_NE(got->view(), box.home());
  EXPECT_FALSE(got->view().empty());
}

TEST(Keychain, IsolatedHomeAndNoKeychainForced) {
  struct Case {
    std::optional<std::string> home;
    bool isolated;
  };
  const std::vector<Case> cases = {
      {"/tmp", true},
      {"/tmp/x", true},
      {"/tmpfoo", true},
      {"/var/folders", true},
      {"/var/folders/ab/T", true},
      {"/private/tmp/x", false},
      {"/private/var/folders/x", false},
      {"", false},
      {std::nullopt, false},
      {"/home/u", false},
      {"/var/tmp/x", false},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    env.Set("HOME", c.home);
    EXPECT_EQ(IsolatedHome(), c.isolated);
    for (auto [flag, forced] : {std::pair<std::optional<std::string>, bool>{"1", true},
                                {"1 ", false},
                                {"0", false},
                                {"", false},
                                {std::nullopt, false}}) {
      env.Set("VARNOX_NO_KEYCHAIN", flag);
      EXPECT_EQ(NoKeychainForced(), forced && c.isolated);
    }
  }
}

TEST(Keychain, NulInNamesIsRefused) {
  KeychainSandbox box("/tmp");
  std::string bad("a\0b", 3);
  EXPECT_FALSE(Set("varnox", bad, "v"));
  EXPECT_FALSE(Get(bad, "x"));
  EXPECT_FALSE(Delete("varnox", bad));
}

TEST(ACLRegistry, MarksFollowTheRoutes) {
  KeychainSandbox box("/var/tmp");
  EXPECT_EQ(ACLRegistryPath(), box.home() + "/.varnox/keystore/keychain-acl.json");
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  ASSERT_TRUE(Set("varnox", "a", "1"));
  ASSERT_TRUE(Set("varnox-mitm", "ca", "2"));
  EXPECT_EQ(ReadACLStats(), std::make_pair(2, 2));
  EXPECT_EQ(ReadFile(ACLRegistryPath()), "{\n  \"varnox\\u001fa\": true,\n  \"varnox-mitm\\u001fca\": true\n}");
  struct stat st;
  ASSERT_EQ(stat(ACLRegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A tool write takes the mark away, so does every delete.
  box.env().Set("VARNOX_KEYCHAIN_INPROC", std::nullopt);
  ASSERT_TRUE(Set("varnox", "a", "3"));
  EXPECT_EQ(ReadACLStats(), std::make_pair(1, 1));
  ASSERT_TRUE(Delete("varnox-mitm", "ca"));
  EXPECT_EQ(ReadACLStats(), std::make_pair(0, 0));
  // A read in process marks again.
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  ASSERT_TRUE(Get("varnox", "a"));
  EXPECT_EQ(ReadACLStats(), std::make_pair(1, 1));
}

TEST(ACLRegistry, InvalidFileCountsAsEmptyAndIsOverwritten) {
  KeychainSandbox box("/var/tmp");
  std::filesystem::create_directories(box.home() + "/.varnox/keystore");
  std::ofstream(ACLRegistryPath()) << "{not json";
  EXPECT_EQ(ReadACLStats(), std::make_pair(0, 0));
  std::ofstream(ACLRegistryPath(), std::ios::trunc) << "{\"x\\u001fy\": false, \"p\\u001fq\": true}";
  EXPECT_EQ(ReadACLStats(), std::make_pair(1, 2));
  std::ofstream(ACLRegistryPath(), std::ios::trunc) << "[1,2]";
  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  ASSERT_TRUE(Set("varnox", "a", "1"));
  EXPECT_EQ(ReadFile(ACLRegistryPath()), "{\n  \"varnox\\u001fa\": true\n}");
}

}  // namespace
}  // namespace varnox::keychain
