// Work sessions through the built varnox in a throwaway home: the main road (init, lock, work
// start, edits, settle, verify), the words and refusals of the session commands, grant codes,
// expired sessions settled by the next command, and work start and settle killed at every
// step with the next command recovering the project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/json.h"
#include "e2e_home.h"
#include "platform/process.h"
#include "private_mount.h"

namespace {

namespace fs = std::filesystem;
using varnox::Json;
using varnox::ParseJson;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};

class Work : public e2e::HomeTest {
 protected:
  e2e::Out V(std::vector<std::string> args, std::vector<std::string> env = kNoCode) {
    return Run(std::move(args), env);
  }
  void InitAndLock() {
    auto init = V({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
    Put("src/a.c", "int a;\n");
    Put("src/b.c", "int b;\n");
    Put("docs/guide.md", "# guide\n");
    Put("README.md", "# demo\n");
    Put(".env", "TOKEN=1\n");
    auto lock = V({"lock", src_, "demo"});
    ASSERT_EQ(lock.code, 0) << lock.err;
  }
  std::string WS(const std::string& rel = "") { return root_ + "/plain/demo" + (rel.empty() ? "" : "/" + rel); }
  std::string Marker() { return root_ + "/plain/.varnox-active-demo"; }
  std::string KeyFile() { return root_ + "/plain/.varnox-active-demo.key"; }
  // Relative paths of the regular files below dir.
  std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
    return out;
  }
  Json Meta() { return ParseJson(Slurp(root_ + "/vault/demo/meta.json")).value_or(Json()); }
  void ExpectVerify() { ExpectVerifyOK("demo", kNoCode); }
};

TEST_F(Work, MainRoad) {
  InitAndLock();
  // No session: nothing hands out plaintext.
  auto gen = V({"verify-hash", "demo", "--gen"});
  EXPECT_EQ(gen.code, 1);
  EXPECT_NE(gen.err.find("verify-hash: 项目未限时解密，无法 --gen"), std::string::npos);
  if (auto read = V({"read", "demo", "README.md"}); read.code != 2)  // once `read` exists
    EXPECT_NE(read.err.find("无工作会话"), std::string::npos) << read.err;

  auto start = V({"work", "start", "demo", "--module", "src", "--only", "README.md, .env"});
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_TRUE(std::regex_match(
      start.out, std::regex("work started demo  plain=" + WS() +
                            "  modules=\\[_root\\]  expires=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << start.out;
  // --only decides alone, and the secret stays in the store without --full.
  EXPECT_EQ(Files(WS()), (std::set<std::string>{".varnox-guard.md", "README.md"}));
  EXPECT_EQ(Mode(WS("README.md")), 0600u);
  EXPECT_TRUE(Exists(Marker()));
  EXPECT_TRUE(Exists(KeyFile()));
  auto twice = V({"work", "start", "demo"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("有活跃工作会话"), std::string::npos);
  ASSERT_EQ(V({"settle", "demo", "--force"}).code, 0);

  ASSERT_EQ(V({"unlock", "demo", "3600"}).code, 0);
  EXPECT_EQ(Files(WS()),
            (std::set<std::string>{".varnox-guard.md", ".env", "README.md", "docs/guide.md", "src/a.c", "src/b.c"}));
  WriteFile(WS("src/a.c"), "int a = 2;\n");
  fs::rename(WS("src/b.c"), WS("src/c.c"));
  fs::remove(WS("docs/guide.md"));
  WriteFile(WS("tools/run.py"), "print(1)\n");
  auto settle = V({"settle", "--no-sweep", "--force", "demo"});
  ASSERT_EQ(settle.code, 0) << settle.err;
  std::string hash = Meta()["vault_hash"];
  EXPECT_EQ(settle.out,
            "settle 完成 · plain cleaned\n"
            "settled {\"added\":[\"src/c.c\",\"tools/run.py\"],\"deleted\":[\"docs/guide.md\",\"src/b.c\"],\"files\":5,"
            "\"modified\":[\"src/a.c\"],\"ok\":true,\"plain_cleaned\":true,\"project\":\"demo\",\"vault_hash\":\"" +
                hash + "\"}\n");
  EXPECT_FALSE(Exists(WS()));
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_FALSE(Exists(KeyFile()));
  EXPECT_TRUE(Files(root_ + "/run/tmp").empty());
  ExpectVerify();
  gen = V({"verify-hash", "demo", "--gen"});
  EXPECT_NE(gen.err.find("项目未限时解密"), std::string::npos);

  // The settled content is what the store hands out next time.
  ASSERT_EQ(V({"work", "start", "demo"}).code, 0);
  EXPECT_EQ(Slurp(WS("src/a.c")), "int a = 2;\n");
  EXPECT_EQ(Slurp(WS("src/c.c")), "int b;\n");
  EXPECT_FALSE(Exists(WS("docs/guide.md")));
  fs::remove_all(WS());
  auto gone = V({"work", "stop", "demo"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out.substr(0, gone.out.find('\n')), "settle 完成 · plain 已不在（无需清理）");
  ExpectVerify();
}

TEST_F(Work, WordsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"work"}, kNoCode, "error: usage: varnox work start|stop …\n"},
      {{"work", "go"}, kNoCode, "error: usage: varnox work start|stop\n"},
      {{"work", "start"},
       kNoCode,
       "error: usage: varnox work start <project> [ttl] [--full|--allow-sensitive] [--module m] [--code c]\n"},
      {{"work", "start", "demo", "10m"}, kNoCode, "error: bad arg: 10m\n"},
      // Longer than ten years: the expiry would leave the clock's range.
      {{"work", "start", "demo", "315360001"}, kNoCode, "error: bad arg: 315360001\n"},
      {{"work", "start", "demo", "10000000000"}, kNoCode, "error: bad arg: 10000000000\n"},
      {{"work", "start", "demo", "--module"}, kNoCode, "error: bad arg: --module\n"},
      {{"work", "start", "demo", "--at-source"}, kNoCode, "error: work start --at-source 已停用\n"},
      {{"work", "start", "demo"},
       {},
       "error: work start: 需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）\n"},
      {{"work", "start", "demo"},
       {"VARNOX_ALLOW_NO_CODE=true", "VARNOX_TEST_ISSUER=1"},
       "error: work start: 需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）\n"},
      {{"settle"}, kNoCode, "error: usage: varnox settle <project> [--force] [--no-sweep]\n"},
      {{"umount", "--force"}, kNoCode, "error: usage: varnox settle <project> [--force] [--no-sweep]\n"},
      {{"unlock"}, kNoCode, "error: usage: varnox unlock <project>\n"},
  };
  for (const auto& c : cases) {
    auto r = V(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args.back();
    EXPECT_TRUE(r.out.empty());
  }
  // Word errors come before the store is touched.
  EXPECT_FALSE(Exists(root_));

  InitAndLock();
  auto ttl = V({"work", "start", "demo", "-5", "--trust-first"});
  ASSERT_EQ(ttl.code, 0) << ttl.err;
  Json s = ParseJson(Slurp(Marker())).value_or(Json());
  EXPECT_EQ(s["ttl"], 7200);
  ASSERT_EQ(V({"settle", "demo", "--force"}).code, 0);
}

TEST_F(Work, GrantCodeIsSpentOnce) {
  InitAndLock();
  auto g = V({"grant", "demo", "--purpose", "work-start"}, {"VARNOX_TEST_ISSUER=1"});
  ASSERT_EQ(g.code, 0) << g.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(g.out, m, std::regex("code=([A-Z0-9]{10})")));
  std::string code = m[1];
  auto wrong = V({"work", "start", "demo", "--code", "AAAAAAAAAA"}, {});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("grant: 授权码无效、已用或已过期"), std::string::npos);
  auto ok = V({"work", "start", "demo", "--code", code}, {});
  ASSERT_EQ(ok.code, 0) << ok.err;
  ASSERT_EQ(V({"settle", "demo", "--force"}, {}).code, 0);
  auto again = V({"work", "start", "demo", "--code", code}, {});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("授权码"), std::string::npos);
  EXPECT_FALSE(Exists(WS()));
}

TEST_F(Work, ExpiredSessionIsSettledByTheNextCommand) {
  InitAndLock();
  for (bool terminal : {false, true}) {
    ASSERT_EQ(V({"work", "start", "demo", "3600"}).code, 0);
    WriteFile(WS("src/a.c"), terminal ? "int t;\n" : "int n;\n");
    // The session's clock runs out: its marker says it expired long ago.
    Json marker = ParseJson(Slurp(Marker())).value_or(Json());
    marker["expires_at"] = "2000-01-01T00:00:00Z";
    WriteFile(Marker(), marker.dump(2));
    e2e::Out r;
    if (terminal) {
      // `script` gives the command a terminal for its standard streams.
      std::string cmd = Bin("bin/varnox") + " status demo >/dev/null";
      r = Exec({"/usr/bin/script", "-qec", cmd, "/dev/null"}, kNoCode);
      EXPECT_NE(r.out.find("[ttl] demo: 过期会话已自动收工（TTL）"), std::string::npos) << r.out << r.err;
    } else {
      r = V({"status", "demo"});
      EXPECT_EQ(r.err.find("[ttl]"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Exists(WS()));
    EXPECT_FALSE(Exists(Marker()));
    ExpectVerify();
  }
  int settles = 0, autos = 0;
  for (const auto& rec : AuditLines("vault.jsonl")) {
    settles += rec["event"] == "settle";
    autos += rec["event"] == "ttl-auto-settle";
  }
  EXPECT_EQ(settles, 2);
  EXPECT_EQ(autos, 2);
  ASSERT_EQ(V({"work", "start", "demo"}).code, 0);
  EXPECT_EQ(Slurp(WS("src/a.c")), "int t;\n");
}

// A session key file that does not open the store (damaged or replaced) must not hold the
// project hostage: verify and settle take the data key from the master key, the edits are
// kept, and the next work start writes a good key file again.
TEST_F(Work, SessionKeyThatDoesNotOpenTheStoreIsPassedBy) {
  InitAndLock();
  ASSERT_EQ(V({"work", "start", "demo", "3600"}).code, 0);
  WriteFile(WS("src/a.c"), "int a = 7;\n");
  const std::string good = Slurp(KeyFile());
  WriteFile(KeyFile(), "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");  // 32 bytes, not the key
  ExpectVerify();
  auto settle = V({"settle", "demo", "--force"});
  ASSERT_EQ(settle.code, 0) << settle.err;
  EXPECT_NE(settle.out.find("\"modified\":[\"src/a.c\"]"), std::string::npos) << settle.out;
  EXPECT_FALSE(Exists(KeyFile()));

  // With a wrong key again: rm refuses the live session, settle ends it, and rm goes through.
  ASSERT_EQ(V({"work", "start", "demo"}).code, 0);
  EXPECT_EQ(Slurp(WS("src/a.c")), "int a = 7;\n");
  EXPECT_EQ(Slurp(KeyFile()).size(), good.size());
  WriteFile(KeyFile(), "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");
  auto rm = V({"rm", "demo"});
  EXPECT_EQ(rm.code, 1);  // the session is live: settle first
  ASSERT_EQ(V({"settle", "demo", "--force"}).code, 0);
  ASSERT_EQ(V({"rm", "demo"}).code, 0);
}

TEST_F(Work, KeyWithoutMarkerIsLeftToTheResidueSweep) {
  InitAndLock();
  WriteFile(KeyFile(), "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");  // 32 bytes
  // The start-up reaper of any command leaves the key alone ...
  ASSERT_EQ(V({"status", "demo"}).code, 0);
  EXPECT_TRUE(Exists(KeyFile()));
  // ... and the sweep of `status` removes it, says so and audits it.
  auto r = V({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# session-sweep cleaned=1\n")) << r.out;
  EXPECT_FALSE(Exists(KeyFile()));
  int sweeps = 0;
  for (const auto& rec : AuditLines("vault.jsonl"))
    if (rec["event"] == "session-sweep") {
      ++sweeps;
      EXPECT_EQ(rec["cleaned"], 1);
    }
  EXPECT_EQ(sweeps, 1);
}

TEST_F(Work, SignedProjectStaysSettleableWithoutThePass) {
  const std::vector<std::string> withPass = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1",
                                             "VARNOX_SEAL_PASS=seal-pass-e2e"};
  ASSERT_EQ(V({"init"}, withPass).code, 0);
  Put("a.txt", "a\n");
  ASSERT_EQ(V({"lock", src_, "demo"}, withPass).code, 0);
  ASSERT_EQ(V({"work", "start", "demo"}, withPass).code, 0);
  WriteFile(WS("a.txt"), "a2\n");
  auto signedRun = V({"settle", "demo", "--force"}, withPass);
  ASSERT_EQ(signedRun.code, 0) << signedRun.err;
  EXPECT_NE(signedRun.out.find("manifest signed (sm2)\n"), std::string::npos);
  EXPECT_TRUE(Exists(root_ + "/vault/demo/vault.sig"));

  ASSERT_EQ(V({"work", "start", "demo"}).code, 0);
  WriteFile(WS("a.txt"), "a3\n");
  auto unsignedRun = V({"settle", "demo", "--force"});
  ASSERT_EQ(unsignedRun.code, 0) << unsignedRun.err;
  EXPECT_EQ(unsignedRun.out.find("manifest signed"), std::string::npos);
  EXPECT_FALSE(Exists(root_ + "/vault/demo/vault.sig"));
  ExpectVerify();
}

// --- killed at every step -------------------------------------------------------------

class Crash : public Work {
 protected:
  // Keeps the home and the stand-in stores beside it as they are now, to start every run
  // from them (the home root keeps its path, so its keychain items still match).
  void SaveTemplate() {
    std::string cmd = "mkdir -p " + base_ + "/tpl";
    for (const char* d : {"home", "login-keychain", "pasteboard"})
      cmd +=
          std::string(" && { [ ! -e ") + base_ + "/" + d + " ] || cp -a " + base_ + "/" + d + " " + base_ + "/tpl/; }";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void RestoreTemplate() {
    std::string cmd = "true";
    for (const char* d : {"home", "login-keychain", "pasteboard"})
      cmd += std::string(" && rm -rf ") + base_ + "/" + d + " && { [ ! -e " + base_ + "/tpl/" + d + " ] || cp -a " +
             base_ + "/tpl/" + d + " " + base_ + "/; }";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Runs varnox with the n-th crash point armed; true when it was killed there.
  bool RunKilledAt(std::vector<std::string> args, int n, std::string& where) {
    args.insert(args.begin(), Bin("testbin/varnox-test"));  // the build that has crash points
    auto env = kNoCode;
    env.push_back("VARNOX_TEST_CRASH_AT=#" + std::to_string(n));
    auto r = Launch(std::move(args), env, std::chrono::seconds(120));
    EXPECT_TRUE(r);
    if (!r) return false;
    if (r->signal == 0) {
      EXPECT_EQ(r->exit_code, 0) << r->err;
      return false;
    }
    EXPECT_EQ(r->signal, SIGKILL);
    where = r->err.substr(r->err.rfind("crash-point"));
    return true;
  }
  // No plaintext outside a valid session: the workspace holds files only while a finished
  // (not materializing) session marker stands beside it, and settle left nothing in run/tmp.
  void ExpectNoStrayPlaintext(const std::string& where) {
    bool live = false;
    if (auto s = ParseJson(Slurp(Marker())); s && s->is_object()) live = !s->value("materializing", false);
    if (!live) EXPECT_TRUE(Files(WS()).empty()) << where;
    for (const auto& f : Files(root_ + "/run/tmp")) ADD_FAILURE() << where << ": left in run/tmp: " << f;
    // A staging folder holds sealed records only; one left with its journal is unfinished.
    for (const auto& f : Files(root_ + "/vault/.staging"))
      if (fs::path(f).filename() == ".commit") ADD_FAILURE() << where << ": unfinished commit: " << f;
  }
};

TEST_F(Crash, SettleKilledAtEveryStep) {
  InitAndLock();
  ASSERT_EQ(V({"work", "start", "demo", "3600"}).code, 0);
  WriteFile(WS("src/a.c"), "int a = 2;\n");
  fs::rename(WS("src/b.c"), WS("src/moved.c"));
  fs::remove(WS("README.md"));
  WriteFile(WS("lib/new.c"), "int n;\n");
  SaveTemplate();
  const std::map<std::string, std::string> want = {{"src/a.c", "int a = 2;\n"},
                                                   {"src/moved.c", "int b;\n"},
                                                   {"lib/new.c", "int n;\n"},
                                                   {"docs/guide.md", "# guide\n"}};

  int killed = 0;
  for (int n = 1; n < 100; ++n) {
    RestoreTemplate();
    std::string where;
    if (!RunKilledAt({"settle", "demo", "--force"}, n, where)) break;
    ++killed;
    // The next command, whatever it is, finds a whole project.
    auto verify = V({"verify", "demo"});
    EXPECT_EQ(verify.code, 0) << where << ": " << verify.err;
    ExpectNoStrayPlaintext(where);
    // Edits still in a live workspace are settled; then the store holds every one of them.
    if (Exists(Marker())) {
      auto settle = V({"settle", "demo", "--force"});
      EXPECT_EQ(settle.code, 0) << where << ": " << settle.err;
    }
    // A session key whose marker is already gone is left by the start-up reaper to the
    // residue sweep of `status`, which removes it and says so.
    if (Exists(KeyFile())) {
      auto status = V({"status"});
      EXPECT_NE(status.out.find("# session-sweep cleaned=1\n"), std::string::npos) << where << ": " << status.out;
    }
    EXPECT_FALSE(Exists(KeyFile())) << where;
    ASSERT_EQ(V({"work", "start", "demo"}).code, 0) << where;
    for (const auto& [rel, data] : want) EXPECT_EQ(Slurp(WS(rel)), data) << where << ": " << rel;
    EXPECT_FALSE(Exists(WS("README.md"))) << where;
    EXPECT_FALSE(Exists(WS("src/b.c"))) << where;
    ExpectVerify();
  }
  EXPECT_GE(killed, 12);  // every step from the first object to the marker's removal
}

// A settle killed once its commit is done (after it moved the workspace out, before the
// marker went) must not leave a session that blocks the next work start: whoever takes the
// project lock next ends it. Killed at the steps in between and at delays over the whole
// settle of a 300-file project, then work start goes through and shows the edit.
TEST_F(Crash, SettleKilledAfterItsCommitLeavesNoStuckSession) {
  // Each round writes 300 files twice; on a tmpfs (where it can have one) the test does not
  // wait for the disk.
  e2e::PrivateTmpfs fast;
  (void)fast.Mount(home_, "size=256m,mode=0700");
  ASSERT_EQ(V({"init"}).code, 0);
  for (int i = 0; i < 300; ++i) Put("src/f" + std::to_string(i) + ".c", "int f" + std::to_string(i) + ";\n");
  ASSERT_EQ(V({"lock", src_, "demo"}).code, 0);
  ASSERT_EQ(V({"work", "start", "demo", "3600"}).code, 0);

  struct Kill {
    std::string point;  // a crash point, or empty for a kill after delay
    int delayMs;
  };
  std::vector<Kill> kills = {{"settle-moved-out", 0}, {"settle-trash-removed", 0}};
  for (int ms : {20, 40, 60, 90, 120, 160, 220, 300, 400, 550, 750, 1000}) kills.push_back({"", ms});
  int n = 0, stuck = 0;
  for (const auto& k : kills) {
    std::string edit = "int edited = " + std::to_string(++n) + ";\n";
    WriteFile(WS("src/f7.c"), edit);
    std::vector<std::string> env;
    if (!k.point.empty()) env.push_back("VARNOX_TEST_CRASH_AT=" + k.point);
    auto r = Launch({Bin("testbin/varnox-test"), "settle", "demo", "--force"}, env,
                    std::chrono::milliseconds(k.point.empty() ? k.delayMs : 60000));
    ASSERT_TRUE(r);
    std::string where = k.point.empty() ? std::to_string(k.delayMs) + " ms" : k.point;
    auto start = V({"work", "start", "demo", "3600"});
    if (start.code != 0) {
      // Only a settle killed before it moved the workspace out leaves a live session, and
      // then its workspace is still there to settle.
      EXPECT_TRUE(Exists(WS("src/f7.c"))) << where << ": " << start.err;
      ++stuck;
      auto settle = V({"settle", "demo", "--force"});
      ASSERT_EQ(settle.code, 0) << where << ": " << settle.err;
      start = V({"work", "start", "demo", "3600"});
    }
    ASSERT_EQ(start.code, 0) << where << ": " << start.err;
    EXPECT_EQ(Slurp(WS("src/f7.c")), edit) << where;
  }
  EXPECT_LT(stuck, static_cast<int>(kills.size()));
  ExpectVerify();
}

TEST_F(Crash, WorkStartKilledAtEveryStep) {
  InitAndLock();
  // A stale workspace from an earlier crash is part of the road too.
  WriteFile(WS("notes.txt"), "left behind\n");
  SaveTemplate();
  int killed = 0;
  for (int n = 1; n < 100; ++n) {
    RestoreTemplate();
    std::string where;
    if (!RunKilledAt({"work", "start", "demo", "--full", "3600"}, n, where)) break;
    ++killed;
    auto verify = V({"verify", "demo"});
    EXPECT_EQ(verify.code, 0) << where << ": " << verify.err;
    ExpectNoStrayPlaintext(where);
    // The next work start opens a whole session, whatever the killed one left.
    if (!Exists(Marker())) {
      auto start = V({"work", "start", "demo", "--full"});
      ASSERT_EQ(start.code, 0) << where << ": " << start.err;
    }
    EXPECT_EQ(Files(WS()),
              (std::set<std::string>{".varnox-guard.md", ".env", "README.md", "docs/guide.md", "src/a.c", "src/b.c"}))
        << where;
    // The stale file was never deleted: it sits in an encrypted container.
    bool quarantined = false;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root_ + "/quarantine", ec))
      quarantined |= e.path().extension() == ".vxq";
    EXPECT_TRUE(quarantined || Exists(WS("notes.txt"))) << where;
    auto settle = V({"settle", "demo", "--force"});
    EXPECT_EQ(settle.code, 0) << where << ": " << settle.err;
    ExpectVerify();
  }
  EXPECT_GE(killed, 8);
}

}  // namespace
