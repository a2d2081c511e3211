// The trash commands (rm, rmfull, restore, purge, trash) and the data-key commands (keys
// rotate, rekey, heal-dek) of the built varnox in a throwaway home, with a rekey killed at
// many moments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "base/json.h"
#include "base/timefmt.h"
#include "e2e_home.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using varnox::ParseJson;

class TrashCommands : public e2e::HomeTest {
 protected:
  void InitAndLock() {
    ASSERT_EQ(Run({"init"}).code, 0);
    Put("src/a.c", "int a;\n");
    Put("src/b.c", "int b;\n");
    Put("README.md", "# demo\n");
    auto r = Run({"lock", src_, "demo"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string Dir() { return root_ + "/vault/demo"; }
  std::map<std::string, std::string> Objects() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(Dir() + "/objects"))
      if (e.is_regular_file()) out[e.path().string()] = Slurp(e.path().string());
    return out;
  }
  std::string VaultHash() { return ParseJson(Slurp(Dir() + "/meta.json")).value()["vault_hash"]; }
};

TEST_F(TrashCommands, RmTrashRestore) {
  InitAndLock();
  auto rm = Run({"rm", "demo"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rm.out, m,
                               std::regex("trashed demo → (.*/vault/\\.trash/(demo-[0-9]{8}-[0-9]{6}))\n"
                                          "可用 restore 恢复；purge 物理删除需二次确认\n")))
      << rm.out;
  std::string entry = m[1], name = m[2];
  EXPECT_EQ(entry, root_ + "/vault/.trash/" + name);

  auto list = Run({"trash"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(std::regex_match(
      list.out,
      std::regex(name + " [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? [+-][0-9]{4} \\S+\n")))
      << list.out;

  auto restore = Run({"restore", "demo", "ignored"});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(restore.out, "restored demo from " + entry + "\n");
  ExpectVerifyOK("demo");

  auto again = Run({"restore", "demo"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("error: vault: 回收站无 demo\n"), std::string::npos) << again.err;
  EXPECT_EQ(Run({"trash"}).out, "(trash empty)\n");
}

TEST_F(TrashCommands, UsageAndUnknownProjects) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"rm"}, "error: usage: varnox rm <project>  # 软删进回收站\n"},
      {{"rmfull"}, "error: usage: varnox rm <project>  # 软删进回收站\n"},
      {{"restore"}, "error: usage: varnox restore <project>\n"},
      {{"purge"}, "error: usage: varnox purge <project> --confirm DELETE-<project> [--force]\n"},
      {{"rm", "ghost"}, "error: vault: 项目不存在: ghost\n"},
      {{"rmfull", "ghost"}, "error: vault: 项目不存在: ghost\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_FALSE(fs::exists(root_ + "/vault"));  // usage errors come before the home is touched
  EXPECT_EQ(Run({"trash", "x"}).out, "(trash empty)\n");
}

TEST_F(TrashCommands, PurgeNeedsTheConfirmation) {
  InitAndLock();
  auto rm = Run({"rmfull", "demo"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  const std::string refused = "error: vault: purge 需要二次确认（confirm=\"DELETE-<id>\"）\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"purge", "demo"},
                                        {"purge", "demo", "--yes", "--confirm", "x"},
                                        {"purge", "demo", "--confirm", "DELETE-dem"},
                                        {"purge", "demo", "--confirm"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(refused)) << r.err;
  }
  EXPECT_NE(Run({"trash"}).out, "(trash empty)\n");

  auto ok = Run({"purge", "demo", "--confirm", "x", "--yes"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(std::regex_match(ok.out, std::regex("purged .*/vault/\\.trash/demo-[0-9]{8}-[0-9]{6}\n"))) << ok.out;
  EXPECT_EQ(Run({"trash"}).out, "(trash empty)\n");
  auto none = Run({"purge", "demo", "--confirm", "DELETE-demo"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("error: vault: 无 demo 可 purge\n")) << none.err;

  // A live project goes with the confirmation too.
  Put("x.c", "x");
  ASSERT_EQ(Run({"lock", src_, "live"}).code, 0);
  auto live = Run({"purge", "live", "--confirm", "DELETE-live"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.out, "purged " + root_ + "/vault/live\n");
  EXPECT_FALSE(fs::exists(root_ + "/vault/live"));
}

TEST_F(TrashCommands, ExpiredTrashIsPurgedAtStartUp) {
  InitAndLock();
  ASSERT_EQ(Run({"rm", "demo"}).code, 0);
  std::string entry;
  for (auto& e : fs::directory_iterator(root_ + "/vault/.trash")) entry = e.path().string();
  auto meta = ParseJson(Slurp(entry + "/.trash-meta.json")).value();
  meta["trashed_at"] = varnox::RFC3339NanoUTC(varnox::Now() - std::chrono::hours(24 * 8));
  std::ofstream(entry + "/.trash-meta.json", std::ios::trunc) << meta.dump(2);

  EXPECT_EQ(Run({"trash"}).out, "(trash empty)\n");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(Slurp(root_ + "/audit/vault.jsonl").find("\"event\":\"trash-purged\""), std::string::npos);
}

TEST_F(TrashCommands, KeysRotateRekeyHeal) {
  InitAndLock();
  auto objects = Objects();
  std::string hash = VaultHash(), env = Slurp(Dir() + "/dek.env");

  auto rot = Run({"keys", "rotate", "dek-demo"});
  ASSERT_EQ(rot.code, 0) << rot.err;
  EXPECT_EQ(rot.out, "rotated dek-demo 封装层（DEK 不变）。需换 DEK 本体请用 keys rekey dek-demo\n");
  EXPECT_NE(Slurp(Dir() + "/dek.env"), env);
  EXPECT_EQ(Objects(), objects);
  ExpectVerifyOK("demo");

  auto fixed = Run({"keys", "rotate", "master-1"});
  EXPECT_EQ(fixed.code, 1);
  EXPECT_TRUE(fixed.err.starts_with("error: keys: master-1 固定不可轮换（外壳信封 · 固定不可轮换）\n")) << fixed.err;
  auto none = Run({"keys", "rotate", "nothing"});
  EXPECT_TRUE(none.err.starts_with("error: keys: 无 nothing\n")) << none.err;
  EXPECT_TRUE(Run({"keys", "rotate"}).err.starts_with("error: usage: varnox keys rotate <id>\n"));
  EXPECT_TRUE(Run({"keys", "rekey"}).err.starts_with("error: usage: varnox keys rekey dek-<project>\n"));
  EXPECT_TRUE(
      Run({"keys", "heal-dek"}).err.starts_with("error: usage: varnox keys heal-dek <project>|dek-<project>\n"));

  for (std::string word : {"demo", "dek-demo"}) {
    auto before = Objects();
    auto rk = Run({"keys", "rekey", word});
    ASSERT_EQ(rk.code, 0) << rk.err;
    EXPECT_EQ(rk.out, "rekeyed demo：新 DEK，重加密 3 个对象（已自动备份）\n");
    auto after = Objects();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, bytes] : before) EXPECT_NE(after[path], bytes) << path;
    EXPECT_EQ(VaultHash(), hash);
    ExpectVerifyOK("demo");
  }
  auto list = Run({"keys", "list"});
  EXPECT_NE(list.out.find("dek-demo         type=dek          project=demo v3 rotatable=true wrap=env+seal\n"),
            std::string::npos)
      << list.out;

  fs::remove(Dir() + "/dek.env");
  EXPECT_NE(Run({"keys", "list"}).out.find("project=demo v3 rotatable=true wrap=seal-only\n"), std::string::npos);
  auto heal = Run({"keys", "heal-dek", "dek-demo"});
  ASSERT_EQ(heal.code, 0) << heal.err;
  EXPECT_EQ(heal.out, "healed demo：dek.env 已从 dek.seal 补写（已自动备份）\n");
  ExpectVerifyOK("demo");
  EXPECT_NE(Run({"keys", "list"}).out.find("project=demo v3 rotatable=true wrap=env+seal\n"), std::string::npos);
  auto again = Run({"keys", "heal-dek", "demo"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("error: vault: dek.env 已存在，无需修复\n")) << again.err;
}

// The process is killed at moments spread over a whole rekey; every time the project still
// verifies (under whichever key dek.env holds) and keeps its vault hash.
TEST_F(TrashCommands, RekeyKilledAtAnyMomentLeavesAWholeProject) {
  ASSERT_EQ(Run({"init"}).code, 0);
  for (int i = 0; i < 400; ++i)
    Put("m" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
        std::string(2048, char('a' + i % 26)) + std::to_string(i));
  ASSERT_EQ(Run({"lock", src_, "demo"}).code, 0);
  std::string hash = VaultHash();

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"keys", "rekey", "demo"}).code, 0);
  auto full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  int killed = 0;
  for (int i = 1; i <= 12; ++i) {
    auto at = std::max(std::chrono::milliseconds(1), full * i / 12);
    auto r = Launch({Bin("bin/varnox"), "keys", "rekey", "demo"}, {}, at);
    ASSERT_TRUE(r);
    if (r->timed_out) ++killed;
    ExpectVerifyOK("demo");
    EXPECT_EQ(VaultHash(), hash);
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
