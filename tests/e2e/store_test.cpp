// The store commands of the built varnox, run in a throwaway home: init, lock, status,
// verify (also after damage), verify-hash and backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::ParseJson;

class Store : public e2e::HomeTest {
 protected:
  std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void InitAndLock() {
    ASSERT_EQ(Run({"init"}).code, 0);
    Put("src/a.c", "int a;\n");
    Put("src/b.c", "int b;\n");
    Put("README.md", "# demo\n");
    Put(".env", "TOKEN=1\n");
    Put("build/out.o", "obj");
    auto r = Run({"lock", src_, "demo"});
    ASSERT_EQ(r.code, 0) << r.err;
    lock_out_ = r.out;
    lock_err_ = r.err;
  }
  std::string lock_out_, lock_err_;
};

TEST_F(Store, MainRoad) {
  InitAndLock();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lock_out_, m, std::regex("locked demo  files=4 secrets=1 modules=\\[_root src\\] vault_hash=([0-9a-f]{16})\n")))
      << lock_out_;
  auto meta = ParseJson(Slurp(root_ + "/vault/demo/meta.json")).value();
  EXPECT_EQ(meta["vault_hash"].get<std::string>().substr(0, 16), m[1].str());
  // The skipped build directory stayed, and the warning says so.
  EXPECT_EQ(Listing(src_),
            (std::vector<std::string>{".varnox-guard.md", ".varnox-mount.json", "build", "build/out.o"}));
  EXPECT_NE(
      lock_err_.find("[vault] 警告：源目录保留了 1 个未入库的条目（未加密、未删除，如 build/out.o），请自行处理\n"),
      std::string::npos)
      << lock_err_;

  auto list = Run({"status"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "demo             files=4 modules=[_root src] session=false\n");

  auto one = Run({"status", "demo"});
  ASSERT_EQ(one.code, 0) << one.err;
  ASSERT_EQ(one.out.back(), '\n');
  auto st = ParseJson(one.out).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes_plain", "dek_env", "dek_seal", "file_count", "format", "master",
                                            "modules", "project", "secret_count", "session_state", "source_dir",
                                            "updated_at", "vault_hash"}));
  EXPECT_EQ(st["session_state"], "none");
  EXPECT_EQ(st["secret_count"], 1);
  EXPECT_EQ(st["source_dir"], src_);
  EXPECT_TRUE(one.out.starts_with("{\n  \"bytes_plain\": "));

  ExpectVerifyOK("demo");
  auto vm = Run({"verify", "demo", "--module", "src"});
  EXPECT_EQ(vm.out, "verify-module OK src\n");
  EXPECT_EQ(Run({"verify", "demo", "--module"}).out, "verify OK\n");

  EXPECT_EQ(Run({"verify-hash", "demo"}).out, "SKIP: 未解密，跳过\n");
  auto gen = Run({"verify-hash", "--gen", "demo"});
  EXPECT_EQ(gen.code, 1);
  EXPECT_NE(gen.err.find("error: verify-hash: 项目未限时解密，无法 --gen"), std::string::npos);

  auto audit = Run({"status", "ghost"});
  EXPECT_EQ(audit.code, 1);
  EXPECT_NE(audit.err.find("error: vault: 项目不存在: ghost\n"), std::string::npos);
}

TEST_F(Store, VerifyAfterDamage) {
  InitAndLock();
  std::string objs = root_ + "/vault/demo/objects/src";
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(objs)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 2u);
  // Each object swapped for the other: sealed under another name, it no longer opens.
  fs::copy_file(files[1], files[0], fs::copy_options::overwrite_existing);
  const std::string damaged = "objects/src/" + fs::path(files[0]).filename().string();
  auto bad = Run({"verify", "demo"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("error: verify FAILED: 解封失败 src/"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find(damaged), std::string::npos) << bad.err;
  // Work start names the damaged object the same way, module included.
  auto start = Run({"work", "start", "demo"}, {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("vault: 对象 " + damaged + "（src/"), std::string::npos) << start.err;

  fs::remove(files[0]);
  auto gone = Run({"verify", "demo"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(
      std::regex_search(gone.err, std::regex("error: verify FAILED: 缺失对象 src/[ab]\\.c（" + damaged + "）\n")))
      << gone.err;
  auto startGone = Run({"work", "start", "demo"}, {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"});
  EXPECT_NE(startGone.err.find(damaged + ": "), std::string::npos) << startGone.err;

  // A project that does not exist is not a data key to restore.
  auto none = Run({"verify", "nosuch"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("error: verify FAILED: vault: 项目不存在: nosuch"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("备份恢复"), std::string::npos) << none.err;
}

TEST_F(Store, LockRefusalsLeaveTheSource) {
  auto usage = Run({"lock", src_});
  EXPECT_EQ(usage.code, 1);
  EXPECT_NE(usage.err.find("error: usage: varnox lock <src> <project>"), std::string::npos);

  Put("a.txt", "a");
  auto uninit = Run({"lock", src_, "p"});
  EXPECT_EQ(uninit.code, 1);
  EXPECT_NE(uninit.err.find("error: vault: 库未初始化（缺 " + root_ + "/master.vxk）"), std::string::npos)
      << uninit.err;

  ASSERT_EQ(Run({"init"}).code, 0);
  auto bad_name = Run({"lock", src_, "a/b"});
  EXPECT_NE(bad_name.err.find("error: vault: 项目名不得含路径分隔符"), std::string::npos);

  std::string empty = base_ + "/empty";
  fs::create_directories(empty + "/.git");
  fs::create_directories(empty + "/node_modules");
  std::ofstream(empty + "/node_modules/x.js") << "x";
  auto none = Run({"lock", empty, "e"});
  EXPECT_NE(none.err.find("error: vault: 源目录无业务文件，拒绝空树入库（防清空）"), std::string::npos);
  EXPECT_TRUE(fs::exists(empty + "/node_modules/x.js"));

  std::string other = base_ + "/other";
  fs::create_directories(other);
  std::ofstream(other + "/f") << "f";
  ASSERT_EQ(Run({"lock", other, "taken"}).code, 0);
  auto taken = Run({"lock", src_, "taken"});
  EXPECT_NE(taken.err.find("error: vault: 项目已存在: taken"), std::string::npos);
  EXPECT_EQ(Listing(src_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Run({"verify", "taken"}).out, "verify OK\n");
}

// Lock removes what it stores from its source: a source that is the store's home, lies in it
// or holds it is refused before anything is written, however it is spelled.
TEST_F(Store, LockRefusesTheHomeItsParentsAndWhatLiesInIt) {
  InitAndLock();
  auto start = Run({"work", "start", "demo"}, {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"});
  ASSERT_EQ(start.code, 0) << start.err;
  fs::create_symlink(root_, base_ + "/home-link");
  // Everything below the home root but the audit stream, with sizes, before each try.
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root_).string();
      if (rel.starts_with("audit")) continue;
      out.push_back(rel + (it->is_regular_file() ? ":" + std::to_string(it->file_size()) : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string real;
  {
    char buf[PATH_MAX];
    ASSERT_NE(realpath(root_.c_str(), buf), nullptr);
    real = buf;
  }
  struct Case {
    std::string source;
  } cases[] = {{root_},
               {home_},
               {root_ + "/vault"},
               {root_ + "/plain/demo"},
               {base_ + "/home-link"},
               {root_ + "/../.varnox/./seal"},
               {"/"}};
  for (const auto& c : cases) {
    auto before = snapshot();
    auto r = Run({"lock", c.source, "swallow"});
    EXPECT_EQ(r.code, 1) << c.source;
    EXPECT_NE(r.err.find("error: vault: 拒绝入库：源目录 "), std::string::npos) << c.source << ": " << r.err;
    EXPECT_NE(r.err.find("与库目录 " + real + " 重叠"), std::string::npos) << c.source << ": " << r.err;
    EXPECT_EQ(snapshot(), before) << c.source;
    EXPECT_FALSE(Exists(root_ + "/control/locks/swallow.lock")) << c.source;
    ExpectVerifyOK("demo");
  }
  // A folder beside the home root is an ordinary source.
  std::string beside = home_ + "/beside";
  WriteFile(beside + "/x.txt", "x\n");
  auto ok = Run({"lock", beside, "beside"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_FALSE(Exists(beside + "/x.txt"));
  ExpectVerifyOK("beside");
}

// A lock killed after it stored the project, before it emptied the source: status says the
// source still holds stored files, and the same lock again finishes the job (a file changed
// since stays) instead of answering only that the project exists.
TEST_F(Store, KilledLockIsFinishedByTheSameLockAgain) {
  ASSERT_EQ(Run({"init"}).code, 0);
  Put("src/a.c", "int a;\n");
  Put("src/b.c", "int b;\n");
  Put("README.md", "# demo\n");
  auto killed = Launch({Bin("testbin/varnox-test"), "lock", src_, "demo"}, {"VARNOX_TEST_CRASH_AT=lock-stored"},
                       std::chrono::seconds(60));
  ASSERT_TRUE(killed);
  ASSERT_EQ(killed->signal, SIGKILL) << killed->err;
  EXPECT_EQ(Listing(src_), (std::vector<std::string>{"README.md", "src", "src/a.c", "src/b.c"}));
  auto st = Run({"status", "demo"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("\"source_warning\": \"source still holds stored files"), std::string::npos) << st.out;

  WriteFile(src_ + "/src/b.c", "int b = 2;\n");  // changed since it was stored
  auto other = base_ + "/other";
  WriteFile(other + "/x", "x");
  auto elsewhere = Run({"lock", other, "demo"});
  EXPECT_NE(elsewhere.err.find("error: vault: 项目已存在: demo"), std::string::npos) << elsewhere.err;
  auto again = Run({"lock", src_, "demo"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("locked demo  files=3 ", 0), 0u) << again.out;
  EXPECT_EQ(Listing(src_), (std::vector<std::string>{".varnox-guard.md", ".varnox-mount.json", "src", "src/b.c"}));
  EXPECT_EQ(Slurp(src_ + "/src/b.c"), "int b = 2;\n");
  EXPECT_EQ(Run({"status", "demo"}).out.find("source_warning"), std::string::npos);
  ExpectVerifyOK("demo");
  auto twice = Run({"lock", src_, "demo"});
  EXPECT_NE(twice.err.find("error: vault: 项目已存在: demo"), std::string::npos) << twice.err;
}

TEST_F(Store, VerifyHashOverAWorkspace) {
  InitAndLock();
  // A live session's workspace, as work start leaves it (marker first, so no start-up sweep
  // takes the folder for stray plaintext).
  std::string ws = root_ + "/plain/demo";
  fs::create_directories(ws + "/src");
  auto stamp = [](std::time_t t) {
    char buf[32];
    std::tm tm;
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  std::time_t now = std::time(nullptr);
  std::ofstream(root_ + "/plain/.varnox-active-demo")
      << "{\"project\":\"demo\",\"started_at\":\"" << stamp(now) << "\",\"ttl\":7200,\"expires_at\":\""
      << stamp(now + 7200) << "\",\"released\":[\"src/a.c\"],\"modules\":[\"src\"]}";
  std::ofstream(ws + "/src/a.c") << "int a;\n";
  EXPECT_EQ(Run({"verify-hash", "demo"}).out, "SKIP: 无哈希清单，请先 --gen\n");
  auto gen = Run({"verify-hash", "demo", "--gen"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  EXPECT_TRUE(std::regex_match(gen.out, std::regex("generated hash manifest files=1 root=[0-9a-f]{16}\n"))) << gen.out;
  EXPECT_EQ(Run({"verify-hash", "demo"}).out, "verify-hash OK\n");
  std::ofstream(ws + "/src/a.c") << "changed";
  std::ofstream(ws + "/new.txt") << "n";
  auto diff = Run({"verify-hash", "demo"});
  EXPECT_EQ(diff.code, 1);
  EXPECT_EQ(diff.out, "DIFF new.txt: not-in-manifest\nDIFF src/a.c: hash-mismatch\n");
  EXPECT_NE(diff.err.find("error: verify-hash: 2 处偏差"), std::string::npos) << diff.err;
  EXPECT_NE(Run({"verify-hash"}).err.find("usage: varnox verify-hash <project> [--gen]"), std::string::npos);
}

TEST_F(Store, ProjectNamesWithControlCharactersAreRefused) {
  ASSERT_EQ(Run({"init"}).code, 0);
  Put("a.c", "int a;\n");
  for (const std::string name : {"evil\nname", "bell\a", "esc\x1b[2J"}) {
    auto r = Run({"lock", src_, name});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("vault: 项目名无效（含控制字符）"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(src_ + "/a.c"));
}

TEST_F(Store, BackupNowAndRestore) {
  backups_ = true;
  ASSERT_EQ(Run({"backup"}).code, 1);
  InitAndLock();
  auto now = Run({"backup", "now"});
  ASSERT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(now.out, "encrypted backup written to " + root_ + "/backups\n");
  std::string file;
  for (auto& e : fs::directory_iterator(root_ + "/backups"))
    if (e.path().extension() == ".vxbk") file = e.path().string();
  ASSERT_FALSE(file.empty());
  auto r = Run({"backup", "restore", file, base_ + "/-restored"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored to " + base_ + "/-restored\n");
  EXPECT_TRUE(fs::exists(base_ + "/-restored/.varnox/vault/demo/meta.json"));
  // Never over the live home: not into its parent, not into the home itself.
  for (const std::string& dest : {home_, root_ + "/vault"}) {
    auto live = Run({"backup", "restore", file, dest});
    EXPECT_EQ(live.code, 1) << dest;
    EXPECT_NE(live.err.find("error: backup: "), std::string::npos) << live.err;
  }
  EXPECT_NE(Run({"backup", "restore", file}).err.find("usage: varnox backup restore <vxbk> <dest>"), std::string::npos);
  EXPECT_NE(Run({"backup", "later"}).err.find("error: backup: 未知子命令"), std::string::npos);
}

// A backup killed while its unsealed archive exists leaves it only in a private folder that
// the next command's start-up step removes: no archive outlives the run that made it.
TEST_F(Store, KilledBackupsLeaveNoArchiveBehind) {
  backups_ = true;
  InitAndLock();
  // Enough content that tar takes a moment, so some kills land while it runs.
  std::string big;
  for (int i = 0; big.size() < (2u << 20); ++i) big += std::to_string(i * 2654435761u);
  WriteFile(root_ + "/vault/demo/pad.bin", big);
  auto archives = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ + "/run", ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename().string().find(".tar") != std::string::npos) out.push_back(it->path().string());
    return out;
  };
  int killed = 0;
  for (int i = 0; i < 20; ++i) {
    // Every other run (the last one too) dies right after tar has written the archive, the
    // rest at a delay. Each run's own start-up step clears what the one before it left.
    bool atPoint = i % 2 == 1;
    std::vector<std::string> env;
    if (atPoint) env.push_back("VARNOX_TEST_CRASH_AT=backup-archived");
    auto r = Launch({Bin("testbin/varnox-test"), "backup", "now"}, env,
                    atPoint ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(10 + 15 * i));
    ASSERT_TRUE(r);
    if (r->signal != SIGKILL) continue;
    ++killed;
    for (const auto& a : archives()) {
      EXPECT_EQ(Mode(a), 0600u) << a;
      EXPECT_EQ(Mode(fs::path(a).parent_path().string()), 0700u) << a;
    }
  }
  EXPECT_GE(killed, 10);
  EXPECT_FALSE(archives().empty());  // what the kills left, until the next start
  auto next = Run({"status"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(archives(), std::vector<std::string>{});
  // (A folder still under its hidden name was never given an archive.)
  for (auto& e : fs::directory_iterator(root_ + "/run/tmp"))
    if (!e.path().filename().string().starts_with(".")) ADD_FAILURE() << "left: " << e.path();
  bool audited = false;
  for (const auto& rec : AuditLines("vault.jsonl")) audited |= rec["event"] == "backup-work-reaped";
  EXPECT_TRUE(audited);
}

}  // namespace
