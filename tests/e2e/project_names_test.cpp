// Project names at the edge of what the store accepts, through the built varnox: the longest
// accepted name takes every road a project can take (lock, work start, expiry and the
// start-up reaper, settle, rm, restore, purge), and one byte more is refused up front by
// every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::Json;
using varnox::ParseJson;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};
constexpr size_t kLongest = 217;

class ProjectNames : public e2e::HomeTest {
 protected:
  e2e::Out V(std::vector<std::string> args) { return Run(std::move(args), kNoCode); }
  std::string Marker(const std::string& p) { return root_ + "/plain/.varnox-active-" + p; }
  std::string WS(const std::string& p) { return root_ + "/plain/" + p; }
  // Names of the entries directly in dir.
  std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  void Expire(const std::string& p) {
    Json marker = ParseJson(Slurp(Marker(p))).value_or(Json());
    ASSERT_TRUE(marker.is_object());
    marker["expires_at"] = "2000-01-01T00:00:00Z";
    WriteFile(Marker(p), marker.dump(2));
  }
  bool Audited(const std::string& event) {
    for (const auto& rec : AuditLines("vault.jsonl"))
      if (rec["event"] == event) return true;
    return false;
  }
};

TEST_F(ProjectNames, OneByteOverTheCapIsRefusedUpFront) {
  ASSERT_EQ(V({"init"}).code, 0);
  Put("a.txt", "a\n");
  const std::string over(kLongest + 1, 'n');
  const std::vector<std::vector<std::string>> commands = {
      {"lock", src_, over}, {"work", "start", over}, {"settle", over},
      {"rm", over},         {"restore", over},       {"purge", over, "--confirm", "DELETE-" + over},
      {"verify", over},     {"status", over},
  };
  for (const auto& args : commands) {
    auto r = V(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("项目名无效（过长：218 字节，上限 217 字节）"), std::string::npos) << args[0] << ": " << r.err;
  }
  EXPECT_EQ(Slurp(src_ + "/a.txt"), "a\n");
  EXPECT_TRUE(Names(root_ + "/vault").empty());
  EXPECT_EQ(Names(root_ + "/control/locks").count(over + ".lock"), 0u);
}

TEST_F(ProjectNames, LongestNameTakesEveryRoad) {
  ASSERT_EQ(V({"init"}).code, 0);
  const std::string p(kLongest, 'n');
  Put("src/a.c", "int a;\n");
  Put("README.md", "# r\n");
  auto lock = V({"lock", src_, p});
  ASSERT_EQ(lock.code, 0) << lock.err;

  // An expired session is settled by the next command's start-up reaper.
  ASSERT_EQ(V({"work", "start", p, "3600"}).code, 0);
  WriteFile(WS(p) + "/src/a.c", "int a = 1;\n");
  Expire(p);
  auto reaped = V({"status", p});
  ASSERT_EQ(reaped.code, 0) << reaped.err;
  EXPECT_TRUE(Audited("ttl-auto-settle"));
  EXPECT_FALSE(Exists(WS(p)));
  EXPECT_FALSE(Exists(Marker(p)));

  // An expired session that cannot be settled goes to the longest batch name the store makes.
  ASSERT_EQ(V({"work", "start", p, "3600"}).code, 0);
  fs::remove_all(WS(p) + "/src");
  fs::remove(WS(p) + "/README.md");
  Expire(p);
  auto failed = V({"status", p});
  ASSERT_EQ(failed.code, 0) << failed.err;
  EXPECT_TRUE(Audited("ttl-settle-failed-quarantine"));
  bool batch255 = false;
  for (const auto& n : Names(root_ + "/quarantine")) batch255 |= n.starts_with("ttl-settle-failed-") && n.size() == 255;
  EXPECT_TRUE(batch255);
  EXPECT_FALSE(Exists(WS(p)));

  // Plaintext without a session is quarantined; a stale workspace is moved aside by work start.
  WriteFile(WS(p) + "/stray.txt", "s\n");
  ASSERT_EQ(V({"status", p}).code, 0);
  EXPECT_TRUE(Audited("orphan-plain-quarantine"));
  ASSERT_EQ(V({"work", "start", p, "3600"}).code, 0);
  WriteFile(WS(p) + "/src/a.c", "int a = 2;\n");
  auto settle = V({"settle", p, "--force"});
  ASSERT_EQ(settle.code, 0) << settle.err;
  ExpectVerifyOK(p, kNoCode);
  for (const auto& f : Names(root_ + "/run/tmp")) ADD_FAILURE() << "left in run/tmp: " << f;

  ASSERT_EQ(V({"rm", p}).code, 0);
  auto restore = V({"restore", p});
  ASSERT_EQ(restore.code, 0) << restore.err;
  ExpectVerifyOK(p, kNoCode);
  ASSERT_EQ(V({"work", "start", p}).code, 0);
  EXPECT_EQ(Slurp(WS(p) + "/src/a.c"), "int a = 2;\n");
  ASSERT_EQ(V({"settle", p, "--force"}).code, 0);
  ASSERT_EQ(V({"rm", p}).code, 0);
  auto purge = V({"purge", p, "--confirm", "DELETE-" + p});
  ASSERT_EQ(purge.code, 0) << purge.err;
  EXPECT_TRUE(Names(root_ + "/vault/.trash").empty());
}

}  // namespace
