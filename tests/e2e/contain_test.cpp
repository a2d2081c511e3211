// Containment through the built varnox: copy sweeps of the leak roots by `sweep` and settle,
// quarantine restore, migration and clean-up, the mount sweep of export destinations, the
// guard and gate reclaims with the home root off limits, failed seals that leave the
// plaintext in place and say so, leak roots and their probes, and the usage errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::Json;
using varnox::ParseJson;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};

size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

class Contain : public e2e::HomeTest {
 protected:
  e2e::Out V(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.insert(env.end(), kNoCode.begin(), kNoCode.end());
    return Run(std::move(args), env);
  }
  void InitAndLock() {
    ASSERT_EQ(V({"init"}).code, 0);
    Put("app/a.txt", "alpha content\n");
    Put("app/run.sh", "#!/bin/sh\necho hi\n");
    Put("app/empty.py", "");
    Put(".env", "TOKEN=1\n");
    Put(".github/ci.yml", "on: push\n");
    auto lock = V({"lock", src_, "p"});
    ASSERT_EQ(lock.code, 0) << lock.err;
  }
  void Roots(const std::string& text) { WriteFile(root_ + "/sweep-roots.txt", text); }
  std::vector<Json> Events(const std::string& name) {
    std::vector<Json> out;
    for (auto& j : AuditLines("vault.jsonl"))
      if (j.value("event", "") == name) out.push_back(j);
    return out;
  }
  // Every file below the quarantine folder, by relative path.
  std::set<std::string> QuarantineFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ + "/quarantine", ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_directory()) out.insert(fs::relative(it->path(), root_ + "/quarantine").string());
    return out;
  }
  void Settle() {
    ASSERT_EQ(V({"work", "start", "p"}).code, 0);
    settled_ = V({"settle", "p", "--force"});
    ASSERT_EQ(settled_.code, 0) << settled_.err;
  }
  e2e::Out settled_;
};

TEST_F(Contain, CopySweepSettleAndRestore) {
  InitAndLock();
  const std::string copy = "alpha content\n";
  std::string extra = base_ + "/leak";
  Roots(extra + "\n");
  std::vector<std::string> copies = {home_ + "/Downloads/x/a.txt", home_ + "/Desktop/notes.txt", extra + "/a.txt",
                                     extra + "/deep/b/c/d/e/renamed.bin"};
  for (const auto& c : copies) WriteFile(c, copy);
  WriteFile(extra + "/deep/a.txt", "same name, other content\n");  // deepens its folder
  WriteFile(home_ + "/Desktop/empty.py", "");
  WriteFile(home_ + "/Desktop/edited.txt", "alpha content!\n");
  WriteFile(home_ + "/Desktop/node_modules/a.txt", copy);
  WriteFile(home_ + "/Desktop/.hidden/a.txt", copy);

  auto dry = V({"sweep"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(Count(dry.out, "HIT  "), 4u) << dry.out;
  EXPECT_NE(dry.out.find("sweep: 4 处命中（dry-run；--apply 回收进 quarantine）\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(dry.out, std::regex("扫描统计：浅扫 \\d+ 文件 · 加深 \\d+ 子树 · 候选 \\d+\n")));
  for (const auto& c : copies) EXPECT_TRUE(Exists(c)) << c;
  auto filtered = V({"sweep", "other"});
  EXPECT_NE(filtered.out.find("sweep: 无明文副本命中（"), std::string::npos);
  EXPECT_EQ(filtered.out.find("已按项目过滤"), std::string::npos);

  auto check = V({"guard", "check", home_ + "/Desktop/empty.py", home_ + "/Desktop/notes.txt", home_ + "/Desktop"});
  EXPECT_EQ(check.out, "NOT-COPY " + home_ + "/Desktop/empty.py（内容哈希不在库内（不是明文副本））\n" + "COPY     " +
                           home_ + "/Desktop/notes.txt  <- p/app/a.txt\n" + "NOT-COPY " + home_ +
                           "/Desktop（是目录，不判）\n");

  Settle();
  EXPECT_NE(settled_.out.find("明文副本清扫: 4/4 份已加密隔离 → " + root_ + "/quarantine/plain-copies-"),
            std::string::npos)
      << settled_.out;
  EXPECT_EQ(Count(settled_.out, "  RECLAIMED  "), 4u);
  for (const auto& c : copies) EXPECT_FALSE(Exists(c)) << c;
  EXPECT_TRUE(Exists(home_ + "/Desktop/empty.py"));
  EXPECT_TRUE(Exists(home_ + "/Desktop/edited.txt"));
  EXPECT_TRUE(Exists(home_ + "/Desktop/node_modules/a.txt"));
  auto files = QuarantineFiles();
  EXPECT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    EXPECT_TRUE(f.ends_with(".vxq")) << f;
    EXPECT_EQ(Slurp(root_ + "/quarantine/" + f).substr(0, 5), "VXVE1");
  }

  auto list = V({"quarantine", "list", "--json"});
  auto j = ParseJson(list.out);
  ASSERT_TRUE(j) << list.out;
  ASSERT_EQ((*j)["entries"].size(), 4u);
  std::string id = (*j)["entries"][0]["id"];
  std::string orig = (*j)["entries"][0]["orig_path"];
  auto restore = V({"quarantine", "restore", id.substr(0, 6), "--to", base_ + "/back"});
  ASSERT_EQ(restore.code, 0) << restore.err;
  std::string target = base_ + "/back/" + fs::path(orig).filename().string();
  EXPECT_EQ(Slurp(target), copy);
  EXPECT_EQ(Mode(target), 0600u);
  auto again = V({"quarantine", "restore", id.substr(0, 6), "--to", base_ + "/back"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("目标已存在，不覆盖：" + target), std::string::npos);
  fs::remove(target);
  fs::create_symlink(base_ + "/nowhere", target);
  auto dangling = V({"quarantine", "restore", id.substr(0, 6), "--to", base_ + "/back"});
  EXPECT_EQ(dangling.code, 1);
  EXPECT_FALSE(Exists(base_ + "/nowhere"));
  auto inRoot = V({"quarantine", "restore", id.substr(0, 6), "--to", home_ + "/Desktop/r"});
  EXPECT_NE(inRoot.out.find("⚠ 目标在巡检根里"), std::string::npos);

  // The clean-up: young by default, duplicates with --days 0.
  auto young = V({"quarantine", "gc"});
  EXPECT_EQ(Count(young.out, "KEEP keep-young"), 4u) << young.out;
  auto plan = V({"quarantine", "gc", "--days", "0"});
  EXPECT_EQ(Count(plan.out, "GC   duplicate     age=  0.0d  "), 4u) << plan.out;
  auto apply = V({"quarantine", "gc", "--days=0", "--apply"});
  EXPECT_NE(apply.out.find("quarantine gc: 已清理 4 条\n"), std::string::npos) << apply.out;
  EXPECT_TRUE(QuarantineFiles().empty());
  EXPECT_TRUE(fs::is_empty(root_ + "/quarantine"));
  EXPECT_EQ(Events("quarantine-gc").size(), 4u);
  EXPECT_EQ(V({"quarantine", "gc", "--apply"}).out, "quarantine gc: 隔离区为空\n");
}

TEST_F(Contain, HangProofAgainstSpecialFiles) {
  InitAndLock();
  std::string leak = base_ + "/leak";
  Roots(leak + "\n");
  fs::create_directories(leak);
  ASSERT_EQ(mkfifo((leak + "/fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(mknod((leak + "/null.dev").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  fs::create_symlink("/dev/zero", leak + "/zero.txt");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = leak + "/s.sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  WriteFile(leak + "/ok.txt", "alpha content\n");
  auto start = std::chrono::steady_clock::now();
  auto sweep = V({"sweep"});
  EXPECT_EQ(sweep.code, 0);
  EXPECT_EQ(Count(sweep.out, "HIT  "), 1u) << sweep.out;
  for (const char* name : {"/fifo.txt", "/null.dev", "/zero.txt", "/s.sock"}) {
    auto c = V({"guard", "check", leak + name});
    EXPECT_EQ(c.out, "NOT-COPY " + leak + name + "（读不了：不是普通文件）\n") << name;
  }
  EXPECT_EQ(V({"guard", "access"}).code, 0);
  Settle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  close(s);
}

// A leak root holding a FUSE file whose reads never answer (a cloud placeholder): every
// command still finishes, and a watcher keeps one abandoned read, not one per cycle.
class SlowFuse : public Contain {
 protected:
  void SetUp() override {
    Contain::SetUp();
    if (geteuid() != 0 || !Exists("/dev/fuse") || !Exists(Bin("tests/e2e/e2e_slowfs")) ||
        !Exists("/usr/bin/fusermount3"))
      GTEST_SKIP() << "needs root, /dev/fuse and fuse3";
    mnt_ = base_ + "/leak/cloud";
    fs::create_directories(mnt_);
    auto m = Exec({Bin("tests/e2e/e2e_slowfs"), mnt_});
    ASSERT_EQ(m.code, 0) << m.err;
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) Exec({"/usr/bin/fusermount3", "-u", "-z", mnt_});
    Contain::TearDown();
  }
  // The tasks of a running process.
  static int Tasks(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(SlowFuse, CommandsFinishAndTheWatcherKeepsOneRead) {
  InitAndLock();
  std::string leak = base_ + "/leak";
  Roots(leak + "\n");
  WriteFile(leak + "/copy.txt", "alpha content\n");
  WriteFile(leak + "/node_modules/a.txt", "alpha content\n");
  WriteFile(leak + "/.cache/a.txt", "alpha content\n");
  auto start = std::chrono::steady_clock::now();
  auto sweep = V({"sweep"});
  EXPECT_EQ(sweep.code, 0);
  EXPECT_EQ(Count(sweep.out, "HIT  "), 1u) << sweep.out;
  auto check = V({"guard", "check", mnt_ + "/slow.txt"});
  EXPECT_NE(check.out.find("NOT-COPY " + mnt_ + "/slow.txt（读不了：safewalk: 读取超时"), std::string::npos)
      << check.out;
  EXPECT_EQ(V({"guard", "access"}).code, 0);
  Settle();
  EXPECT_EQ(Count(settled_.out, "  RECLAIMED  "), 1u) << settled_.out;
  EXPECT_TRUE(Exists(leak + "/node_modules/a.txt"));
  EXPECT_TRUE(Exists(leak + "/.cache/a.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // The watcher: started in the background, sampled over several one-second cycles.
  std::string out = base_ + "/watch.out";
  auto bg =
      Exec({"/bin/sh", "-c", Bin("bin/varnox") + " sweep --watch --interval=1s >" + out + " 2>&1 & echo $!"}, kNoCode);
  pid_t pid = std::stoi(bg.out);
  int most = 0, least = 1 << 20;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int n = Tasks(pid);
    most = std::max(most, n);
    least = std::min(least, n);
  }
  kill(pid, SIGKILL);
  EXPECT_GE(Count(Slurp(out), "本轮命中 0"), 3u) << Slurp(out);
  EXPECT_EQ(least, 2);  // the process and the one abandoned read
  EXPECT_LE(most, 3);
}

TEST_F(Contain, HomeRootIsOffLimits) {
  InitAndLock();
  ASSERT_EQ(V({"work", "start", "p"}).code, 0);
  // The workspace as an extra root: nothing of the home is sealed.
  Roots(root_ + "/plain\n" + root_ + "\n");
  auto sweep = V({"sweep", "--apply"});
  EXPECT_EQ(Count(sweep.out, "HIT  "), 0u) << sweep.out;
  auto guard = V({"guard", "reclaim", root_ + "/plain/p/app/a.txt"});
  EXPECT_EQ(guard.code, 0);
  EXPECT_EQ(guard.out, "SKIP      " + root_ + "/plain/p/app/a.txt（库内/会话工作区，不回收）\n");
  EXPECT_TRUE(Exists(root_ + "/plain/p/app/a.txt"));
  ASSERT_EQ(V({"settle", "p", "--force"}).code, 0);

  fs::create_symlink(root_, base_ + "/homelink");
  std::string master = Slurp(root_ + "/master.vxk");
  auto gate = V(
      {"gate", "reclaim", "--path", base_ + "/homelink/master.vxk", "--path", "/tmp/none-" + std::to_string(getpid())});
  EXPECT_EQ(gate.code, 1);
  EXPECT_NE(gate.out.find("reclaim: 2 处已跳过（库内/会话工作区/不存在/非普通文件）\n"), std::string::npos) << gate.out;
  EXPECT_EQ(Count(gate.out, "  SKIP "), 2u);
  EXPECT_NE(gate.err.find("error: gate: 没有可回收的明文副本"), std::string::npos);
  EXPECT_EQ(Slurp(root_ + "/master.vxk"), master);
  EXPECT_TRUE(QuarantineFiles().empty());

  // gate reclaim seals what it is given, copy or not.
  WriteFile(base_ + "/loose.txt", "not stored\n");
  auto ok = V({"gate", "reclaim", "--stdin", "--project", "p"}, {});
  EXPECT_EQ(ok.code, 1);  // empty standard input and no --path: usage
  EXPECT_NE(ok.err.find("usage: varnox gate reclaim --path <p>... [--stdin] [--project <id>]"), std::string::npos);
  auto in = Run({"gate", "reclaim", "--stdin"}, kNoCode, "  " + base_ + "/loose.txt  \n\n");
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_NE(in.out.find("reclaim: 1 份已挪进 " + root_ + "/quarantine/plain-copies-"), std::string::npos);
  EXPECT_FALSE(Exists(base_ + "/loose.txt"));
}

// sweep --apply killed at twenty moments over 200 copies: every copy is either still in
// place or inside a container that opens with its bytes.
TEST_F(Contain, KilledSweepLosesNoCopy) {
  InitAndLock();
  const std::string content = "alpha content\n";
  std::vector<std::string> copies;
  for (int i = 0; i < 200; ++i)
    copies.push_back(home_ + "/Downloads/d" + std::to_string(i % 10) + "/c" + std::to_string(i) + ".txt");
  auto refill = [&] {
    for (const auto& c : copies)
      if (!Exists(c)) WriteFile(c, content);
  };
  refill();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(V({"sweep", "--apply"}).code, 0);
  auto full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  for (int i = 1; i <= 20; ++i) {
    refill();
    auto at = std::max(std::chrono::milliseconds(1), full * i / 20);
    auto r = Launch({Bin("bin/varnox"), "sweep", "--apply"}, kNoCode, at);
    ASSERT_TRUE(r);
    auto list = ParseJson(V({"quarantine", "list", "--json"}).out);
    ASSERT_TRUE(list);
    std::set<std::string> sealed;
    for (const auto& e : (*list)["entries"]) sealed.insert(e["orig_path"].get<std::string>());
    for (const auto& c : copies)
      EXPECT_TRUE((Exists(c) && Slurp(c) == content) || sealed.contains(c)) << c << " after " << at.count() << "ms";
    fs::remove_all(root_ + "/quarantine");  // checked: the next round starts from an empty quarantine
  }
}

TEST_F(Contain, VaultInsideALeakRootIsNeverSwept) {
  root_ = home_ + "/Documents/vx";
  InitAndLock();
  Settle();
  EXPECT_EQ(settled_.out.find("RECLAIMED"), std::string::npos) << settled_.out;
  auto sweep = V({"sweep", "--apply"});
  EXPECT_EQ(Count(sweep.out, "HIT  "), 0u) << sweep.out;
  ExpectVerifyOK("p", kNoCode);
}

TEST_F(Contain, FailedSealsLeaveThePlaintextAndSaySo) {
  InitAndLock();
  WriteFile(home_ + "/Desktop/a.txt", "alpha content\n");
  ASSERT_EQ(V({"sweep"}).code, 0);
  // The container key becomes unreadable.
  fs::remove(root_ + "/.vxve1-key");
  fs::create_directories(root_ + "/.vxve1-key");
  auto guard = V({"guard", "reclaim", home_ + "/Desktop/a.txt"});
  EXPECT_EQ(guard.code, 1);
  EXPECT_NE(guard.out.find("FAILED    " + home_ + "/Desktop/a.txt  <- p/app/a.txt（"), std::string::npos) << guard.out;
  EXPECT_EQ(guard.out.find("RECLAIMED"), std::string::npos);
  EXPECT_NE(guard.err.find("guard: 1 份副本没能加密隔离，明文仍在原处"), std::string::npos);
  auto sweep = V({"sweep", "--apply"});
  EXPECT_NE(sweep.out.find("sweep: 0/1 份副本已加密隔离"), std::string::npos) << sweep.out;
  EXPECT_NE(sweep.out.find("  ⚠ 1 份没能加密隔离"), std::string::npos);
  Settle();
  EXPECT_NE(settled_.out.find("  ⚠ 1 份没能加密隔离"), std::string::npos) << settled_.out;
  EXPECT_EQ(settled_.out.find("RECLAIMED"), std::string::npos);
  EXPECT_EQ(Slurp(home_ + "/Desktop/a.txt"), "alpha content\n");
  EXPECT_EQ(Events("quarantine-seal-failed").size(), 3u);
  for (const auto& f : QuarantineFiles()) EXPECT_FALSE(f.ends_with(".tmp")) << f;
}

TEST_F(Contain, MountSweepTakesBackExportedCopies) {
  InitAndLock();
  ASSERT_EQ(V({"export", "p", home_ + "/Documents/exp", "--allow-sensitive"}).code, 0);
  fs::create_directories(base_ + "/elsewhere");
  auto rel =
      Exec({"/bin/sh", "-c", "cd " + base_ + "/elsewhere && " + Bin("bin/varnox") + " export p out2 --allow-sensitive"},
           kNoCode);
  ASSERT_EQ(rel.code, 0) << rel.err;
  WriteFile(home_ + "/Documents/exp/app/a.txt", "edited after the export\n");
  // Another project's marker, one five levels deep and one in a hidden folder are not this
  // project's mount points.
  for (const auto& d : {home_ + "/Documents/other", home_ + "/Documents/1/2/3/4/5", home_ + "/Documents/.h/x"}) {
    WriteFile(d + "/.varnox-mount.json", d.ends_with("other") ? R"({"project_id":"q"})" : R"({"project_id":"p"})");
    WriteFile(d + "/run.sh", "#!/bin/sh\necho hi\n");
  }
  ASSERT_EQ(V({"work", "start", "p"}).code, 0);
  auto settled = V({"settle", "p", "--force", "--no-sweep"});
  ASSERT_EQ(settled.code, 0) << settled.err;
  // exp: run.sh, .env, .github/ci.yml (a.txt was edited); out2: four files.
  EXPECT_NE(settled.out.find("挂载点清扫: 7 份副本已回收 → " + root_ + "/quarantine/plain-copies-"), std::string::npos)
      << settled.out;
  EXPECT_EQ(settled.out.find("明文副本清扫"), std::string::npos);
  EXPECT_FALSE(Exists(home_ + "/Documents/exp/.env"));
  EXPECT_FALSE(Exists(home_ + "/Documents/exp/.github/ci.yml"));
  EXPECT_FALSE(Exists(base_ + "/elsewhere/out2/app/run.sh"));
  EXPECT_EQ(Slurp(home_ + "/Documents/exp/app/a.txt"), "edited after the export\n");
  for (const auto& d : {home_ + "/Documents/other", home_ + "/Documents/1/2/3/4/5", home_ + "/Documents/.h/x"})
    EXPECT_TRUE(Exists(d + "/run.sh")) << d;
  EXPECT_EQ(V({"quarantine", "migrate"}).out, "quarantine migrate: 隔离区没有遗留明文\n");
  EXPECT_EQ(Slurp(root_ + "/control/exports.json"), "[]");
  EXPECT_EQ(Events("mount-sweep").back()["count"], 7);
}

TEST_F(Contain, LegacyPlaintextIsMigrated) {
  InitAndLock();
  WriteFile(root_ + "/quarantine/plain-copies-20250101-000000/home/u/Downloads/n.txt", "legacy\n");
  WriteFile(root_ + "/quarantine/plain-copies-20250101-000000/q1.vxq.tmp", "partial");
  auto dry = V({"quarantine", "migrate"});
  EXPECT_EQ(dry.out, "quarantine migrate: 1 条遗留明文可封成密文容器（dry-run；--apply 才真做）：\n  " + root_ +
                         "/quarantine/plain-copies-20250101-000000/home/u/Downloads/n.txt\n");
  auto apply = V({"quarantine", "migrate", "--apply"});
  EXPECT_EQ(apply.out, "quarantine migrate: 已加密 1 条\n");
  auto list = ParseJson(V({"quarantine", "list", "--json"}).out);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["entries"].size(), 1u);
  EXPECT_EQ((*list)["entries"][0]["orig_path"], "/home/u/Downloads/n.txt");
  EXPECT_EQ((*list)["entries"][0]["reason"], "migrate-legacy-plaintext");
  EXPECT_TRUE(Exists(root_ + "/quarantine/plain-copies-20250101-000000/q1.vxq.tmp"));
  EXPECT_EQ(Events("quarantine-migrated").size(), 1u);
}

TEST_F(Contain, LeakRootsProbesAndUsage) {
  ASSERT_EQ(V({"init"}).code, 0);
  Roots("!~/Documents\n/srv/extra/\nwork\n");
  auto roots = V({"guard", "roots", "--json"});
  EXPECT_EQ(roots.out,
            "[\"" + home_ + "/Downloads\",\"" + home_ + "/Desktop\",\"/srv/extra/\",\"" + home_ + "/work\"]\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"guard"}, "usage: varnox guard roots|access|check|reclaim ..."},
           {{"guard", "bogus"}, "usage: varnox guard roots|access|check|reclaim ..."},
           {{"guard", "check", "--json"}, "usage: varnox guard check <path>... [--json]"},
           {{"guard", "reclaim"}, "usage: varnox guard reclaim <path>... [--json]"},
           {{"quarantine"},
            "usage: varnox quarantine list|restore <id> --to <目录>|migrate [--apply]|gc [--days N] [--apply] "
            "[--no-behind]"},
           {{"quarantine", "restore"}, "usage: varnox quarantine restore <id> --to <目录>"},
           {{"quarantine", "restore", "q1", "--to"},
            "restore 必须给 --to <目录>：写回原路径（常是桌面等巡检根）会被几秒内再扫走"},
           {{"gate"}, "usage: varnox gate doctor [--json] | varnox gate reclaim --path <p>..."},
           {{"gate", "reclaim", "--path"}, "usage: varnox gate reclaim --path <p>... [--stdin] [--project <id>]"},
           {{"gate", "reclaim", "--bogus"}, "usage: varnox gate reclaim --path <p>... [--stdin] [--project <id>]"},
       }) {
    auto r = V(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.err.find("error: " + c.err + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No external volume is mounted in the test's view.
  EXPECT_EQ(V({"sweep", "--external"}).out, "sweep: 当前没有挂载的外置卷\n");
}

// In a mount namespace of its own: tmpfs on /media, an ext4 image on a loop device at
// /media/usb (external), a read-only one, a bind mount from the start-up disk, a tmpfs and a
// link. Only /media/usb counts, and not once it is remounted read-only.
TEST_F(Contain, ExternalVolumesInAMountNamespace) {
  if (geteuid() != 0 || !Exists("/usr/bin/unshare") || !Exists("/usr/sbin/mkfs.ext4") || !Exists("/dev/loop-control"))
    GTEST_SKIP() << "needs root, unshare, mkfs.ext4 and loop devices";
  ASSERT_EQ(V({"init"}).code, 0);
  std::string v = Bin("bin/varnox");
  std::string d = base_ + "/vol";
  std::string script = "set -e; PATH=/usr/sbin:/usr/bin:/sbin:/bin; mkdir -p " + d + "/bindsrc; cd " + d +
                       "; truncate -s 8M a.img b.img; mkfs.ext4 -q -F a.img; mkfs.ext4 -q -F b.img;"
                       " mount -t tmpfs none /media; mkdir -p /media/usb /media/usbro /media/bind /media/tmpfs;"
                       " mount -o loop a.img /media/usb; mount -o loop,ro b.img /media/usbro;"
                       " mount --bind bindsrc /media/bind; mount -t tmpfs none /media/tmpfs; ln -s / /media/link;"
                       " echo alpha > /media/usb/x.txt; " +
                       v + " sweep --list-external; echo --; " + v + " sweep --external; echo --;" +
                       " mount -o remount,ro /media/usb; " + v + " sweep --list-external; echo --; " + v +
                       " sweep --external; umount /media/usb /media/usbro";
  auto r = Exec({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, kNoCode);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("--")), "/media/usb\n");
  EXPECT_NE(r.out.find("sweep: 无明文副本命中（浅扫 0 文件"), std::string::npos) << r.out;  // nothing stored yet
  EXPECT_NE(r.out.find("--\n--\nsweep: 当前没有挂载的外置卷\n"), std::string::npos) << r.out;
}

// An export to a tmpfs (another volume than the home root) is still taken back: the mount
// sweep seals copies, it does not rename them across volumes.
TEST_F(Contain, MountSweepOfAnExportOnAnotherVolume) {
  if (geteuid() != 0 || !Exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  InitAndLock();
  std::string v = Bin("bin/varnox"), d = base_ + "/tmpfs-exp";
  fs::create_directories(d);
  std::string script = "set -e; mount -t tmpfs none " + d + "; " + v + " export p " + d + " --allow-sensitive; " + v +
                       " work start p >/dev/null; " + v + " settle p --force --no-sweep; ls -A " + d + "/app";
  auto r = Exec({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, kNoCode);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("挂载点清扫: 4 份副本已回收 → " + root_ + "/quarantine/plain-copies-"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("empty.py\n")) << r.out;  // only the empty file, which is no copy, stays
  EXPECT_EQ(QuarantineFiles().size(), 4u);
}

TEST_F(Contain, DeniedRootsAreReportedToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(V({"init"}).code, 0);
  fs::create_directories(home_ + "/Desktop");
  fs::create_directories(home_ + "/Downloads");
  for (auto& e : fs::recursive_directory_iterator(base_)) (void)chown(e.path().c_str(), 65534, 65534);
  (void)chown(base_.c_str(), 65534, 65534);
  chmod((home_ + "/Desktop").c_str(), 0);
  auto as = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Bin("bin/varnox")});
    return Exec(args, kNoCode);
  };
  auto access = as({"guard", "access"});
  EXPECT_NE(access.out.find("DENIED  " + home_ + "/Desktop（系统拒绝访问该目录（需要授权））\n"), std::string::npos)
      << access.out << access.err;
  EXPECT_EQ(Count(access.out, "授权：系统设置 → 隐私与安全性 → 完全磁盘访问权限（x-apple.systempreferences:"), 1u);
  auto sweep = as({"sweep"});
  EXPECT_NE(
      sweep.out.find("【警告】以下巡检根被系统拒绝访问，本轮**没有检查到它们**：\n  DENIED  " + home_ + "/Desktop"),
      std::string::npos)
      << sweep.out;
  EXPECT_NE(sweep.out.find("深链：x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n"),
            std::string::npos);
}

}  // namespace
