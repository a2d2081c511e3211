#include "sandbox/gateway_profile.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env_test_util.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace varnox::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GatewayProfile, Sections) {
  testutil::ScopedEnv env;
  env.Set("HOME", "/Users/dev");
  env.Set("VARNOX_ROOT", std::nullopt);
  env.Set("TMPDIR", "/var/folders/zz/T");
  auto p = GatewayProfile(0);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(
      p->ends_with("(deny network*)\n(allow network-outbound)\n(allow network* (local ip \"localhost:9999\"))\n"));
  EXPECT_TRUE(p->starts_with(";; Varnox 网关档（常驻代理进程的文件系统收口）\n(version 1)\n"));
  // the default home root is only commented, never denied; the keychain row likewise, and
  // the keychain directory is writable
  EXPECT_THAT(*p, HasSubstr(";; 库根本档不拒（网关必须解密）：/Users/dev/.varnox\n"));
  EXPECT_THAT(*p, Not(HasSubstr("(deny file-read* (subpath \"/Users/dev/.varnox\"))")));
  EXPECT_THAT(*p, HasSubstr(";; 钥匙串本档不拒（security 需直接打开钥匙串文件，实测 deny "
                            "会让写入被拒）：/Users/dev/Library/Keychains\n"));
  EXPECT_THAT(*p, HasSubstr("(allow file-write* (subpath \"/var/folders/zz/T\"))\n"
                            "(allow file-write* (subpath \"/Users/dev/.varnox/audit\"))\n"
                            "(allow file-write* (subpath \"/Users/dev/.varnox/run\"))\n"
                            "(allow file-write* (subpath \"/Users/dev/.varnox/gateway\"))\n"
                            "(allow file-write* (subpath \"/Users/dev/Library/Keychains\"))\n"));
  for (const char* d : {"plain", "vault", "control", "quarantine", "backups", "keystore"})
    EXPECT_THAT(*p, HasSubstr(std::string("(allow file-write* (subpath \"/Users/dev/.varnox/") + d + "\"))"));
  EXPECT_THAT(*p, Not(HasSubstr("/Users/dev/.varnox/seal\"")));
  for (const char* absent : {"screencapture", "SecurityServer", "windowserver", "logd", "isolated-keychain"})
    EXPECT_THAT(*p, Not(HasSubstr(absent))) << absent;
  EXPECT_THAT(*p, HasSubstr("(deny file-write-unlink (require-all (literal \"/Users/dev/.ssh\")))"));
  EXPECT_THAT(*p, Not(HasSubstr("(deny file-write-unlink (require-all (literal \"/Users/dev/.zshrc\")))")));
  EXPECT_THAT(
      *p, HasSubstr(
              ";; deny(w) shell 启动文件：写入即持久化任意代码\n(deny file-write* (subpath \"/Users/dev/.zshrc\"))\n"));
  EXPECT_THAT(*GatewayProfile(8123), HasSubstr("localhost:8123"));
  env.Set("VARNOX_ROOT", "/Users/dev/v\n(allow file-write*)");
  EXPECT_FALSE(GatewayProfile(0));
}

TEST(GatewayProfile, StartPath) {
  EXPECT_EQ(absoluteStartPath("./varnox", "/Users/a/bin"), "/Users/a/bin/varnox");
  EXPECT_EQ(absoluteStartPath("bin/varnox", "/Users/a"), "/Users/a/bin/varnox");
  EXPECT_EQ(absoluteStartPath("/usr/local/bin/varnox", "/x"), "/usr/local/bin/varnox");
}

// Under the gateway's profile a shell writes the home root's audit and vault but not the
// home, and cannot run pbcopy.
TEST(GatewayProfile, Enforced) {
  char t[] = "/tmp/vxgwp-XXXXXX";
  std::string dir = mkdtemp(t);
  for (const char* d : {"h/.varnox/audit", "h/.varnox/vault", "h/.varnox/seal", "tmp", "pb"})
    std::filesystem::create_directories(dir + "/" + d);
  testutil::ScopedEnv env;
  env.Set("HOME", dir + "/h");
  env.Set("VARNOX_ROOT", dir + "/h/.varnox");
  env.Set("TMPDIR", dir + "/tmp");
  env.Set("VARNOX_STANDIN_PASTEBOARD_DIR", dir + "/pb");
  auto p = GatewayProfile(0);
  ASSERT_TRUE(p);
  auto sh = [&](const std::string& script) {
    auto r =
        platform::Run({.argv = {platform::ToolPath(platform::Tool::SandboxExec), "-p", *p, "/bin/sh", "-c", script},
                       .stdin_data = "",
                       .timeout = std::chrono::seconds(20),
                       .env = std::nullopt,
                       .cwd = dir});
    return r ? r->exit_code : -2;
  };
  std::string R = dir + "/h/.varnox";
  EXPECT_EQ(sh("echo a > " + R + "/audit/a && echo v > " + R + "/vault/v"), 0);
  EXPECT_NE(sh("touch " + dir + "/h/x"), 0);
  EXPECT_NE(sh("touch " + R + "/seal/k"), 0);
  EXPECT_NE(sh("touch " + R + "/master.vxk"), 0);
  EXPECT_EQ(sh("printf x | " + platform::ToolPath(platform::Tool::Pbcopy)), 126);
  EXPECT_FALSE(std::filesystem::exists(dir + "/h/x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnox::sandbox
