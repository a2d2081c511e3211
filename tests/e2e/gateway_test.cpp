// The gateway commands and the gateway's share of the key-custody commands, run through the
// built varnox in a throwaway home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_home.h"

namespace e2e {
namespace {

// A home outside /tmp, so that the machine token lives in the (stand-in) keychain.
class KeychainHomeTest : public HomeTest {
 protected:
  std::string BaseDir() const override { return "/var/tmp"; }
  std::string KeychainToken() {
    auto r = Exec({Bin("standin/security"), "find-generic-password", "-s", "varnox", "-a", "gateway-token", "-w"});
    return r.code == 0 ? r.out : "";
  }
};

TEST_F(KeychainHomeTest, RotateGatewayToken) {
  auto add = Exec({Bin("standin/security"), "add-generic-password", "-s", "varnox", "-a", "gateway-token", "-w",
                   "0123456789abcdef0123"});
  ASSERT_EQ(add.code, 0) << add.err;
  auto r = Run({"keys", "rotate", "gateway-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rotated gateway-token → v2（Bearer 已重铸；重启网关后旧 token 才失效）\n");
  std::string tok = KeychainToken();
  EXPECT_EQ(tok.size(), 65u) << tok;
  EXPECT_NE(tok, "0123456789abcdef0123\n");
  EXPECT_FALSE(Exists(root_ + "/gateway/token"));
  int rotations = 0;
  for (const auto& rec : AuditLines("vault.jsonl"))
    if (rec.value("event", "") == "key-rotate") {
      ++rotations;
      EXPECT_EQ(rec.value("key_id", ""), "gateway-token");
      EXPECT_EQ(rec.value("version", 0), 2);
      EXPECT_EQ(rec.value("restart_required", false), true);
    }
  EXPECT_EQ(rotations, 1);
  auto again = Run({"keys", "rotate", "gateway-token"});
  EXPECT_EQ(again.out, "rotated gateway-token → v3（Bearer 已重铸；重启网关后旧 token 才失效）\n");
}

// A rotation that can store the new token nowhere leaves token and registry unchanged.
TEST_F(KeychainHomeTest, FailedRotationChangesNothing) {
  auto add = Exec({Bin("standin/security"), "add-generic-password", "-s", "varnox", "-a", "gateway-token", "-w",
                   "0123456789abcdef0123"});
  ASSERT_EQ(add.code, 0) << add.err;
  auto list = Run({"keys", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  WriteFile(base_ + "/login-keychain/fail-write", "");
  WriteFile(root_ + "/gateway", "not a directory");
  auto r = Run({"keys", "rotate", "gateway-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("keys: 重铸网关 Bearer 失败: "), std::string::npos) << r.err;
  EXPECT_EQ(KeychainToken(), "0123456789abcdef0123\n");
  auto after = Run({"keys", "list"});
  EXPECT_EQ(after.out, list.out);
}

}  // namespace
}  // namespace e2e
