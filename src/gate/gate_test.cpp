#include "gate/gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "audit/audit.h"
#include "base/testing/temp_home.h"
#include "base/timefmt.h"

namespace varnox::gate {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Sets a path's modification time to ago in the past.
void Age(const std::string& path, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::string Render(const Finding& f) {
  std::string s = f.ID + "|" + f.Level + "|" + f.Detail;
  if (!f.Path.empty()) s += "|path=" + f.Path;
  if (!f.Project.empty()) s += "|project=" + f.Project;
  return s;
}

class DoctorTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::umask(077);
    tmpd_ = base_ + "/tmpd";
    fs::create_directories(tmpd_);
    env_.Set("TMPDIR", tmpd_);
    env_.Set("VARNOX_STANDIN_XATTR_DIR", base_ + "/xattr");
    env_.Set("VARNOX_STANDIN_DIR", VARNOX_STANDIN_DIR);
  }
  // A fresh initialised-looking home root for one case.
  std::string NewRoot() {
    std::string r = base_ + "/r" + std::to_string(++n_);
    fs::create_directories(r);
    ::chmod(r.c_str(), 0700);
    Write(r + "/master.vxk", "m");
    env_.Set("VARNOX_ROOT", r);
    tmpd_ = r + "-tmp";
    fs::create_directories(tmpd_);
    env_.Set("TMPDIR", tmpd_);
    return r;
  }
  // Doctor's findings, leaving out key material other processes left in the shared /tmp.
  std::vector<std::string> Run(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& f : Doctor(FromRoot(root)).Findings) {
      if (f.ID == "temp-key-material" && !f.Detail.starts_with(base_)) continue;
      out.push_back(Render(f));
    }
    return out;
  }
  std::string tmpd_;
  int n_ = 0;
};

TEST_F(DoctorTest, EveryKindWithExactFields) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string marker = "/plain/.varnox-active-";
  struct Case {
    std::string name;
    std::function<void(const std::string& r)> setup;
    std::function<std::vector<std::string>(const std::string& r)> want;
  };
  std::vector<Case> cases = {
      {"clean", [](const std::string&) {}, [](const std::string&) { return std::vector<std::string>{}; }},
      {"not initialised",
       [](const std::string& r) {
         fs::remove(r + "/master.vxk");
         fs::create_directories(r + "/backups");
       },
       [](const std::string& r) {
         return std::vector<std::string>{"vault-not-initialized|high|" + r +
                                         " 有库结构但缺 master.vxk：缺什么=master 信封；怎么修=运行 varnox "
                                         "init（App：点「初始化」）；若该库曾初始化过，从 " +
                                         r +
                                         "/backups 恢复 master.vxk（缺 master 时 lock 会 fail-loud 拒绝、verify/work "
                                         "start 必败、keys heal-dek 无效）"};
       }},
      {"backups",
       [](const std::string& r) {
         for (const char* n : {"export-x", "a.plain", "work-probe", "auto-1.vxbk", "zcode-config.json"})
           Write(r + "/backups/" + n, "");
       },
       [](const std::string& r) {
         return std::vector<std::string>{"plaintext-residue|high|" + r + "/backups/a.plain",
                                         "plaintext-residue|high|" + r + "/backups/export-x",
                                         "plaintext-residue|high|" + r + "/backups/work-probe",
                                         "plaintext-residue|high|" + r + "/backups/zcode-config.json"};
       }},
      {"markerless guard only",
       [](const std::string& r) {
         Write(r + "/plain/w/.varnox-guard.md", "g");
         Write(r + "/plain/w/._a", "x");
       },
       [](const std::string&) { return std::vector<std::string>{}; }},
      {"markerless with lease and a FIFO as marker",
       [&](const std::string& r) {
         Write(r + "/plain/w/.varnox-guard.md", "g");
         Write(r + "/plain/w/sub/.lease", "x");
         fs::create_directories(r + "/plain/x");
         Write(r + "/plain/x/a.txt", "x");
         ASSERT_EQ(::mkfifo((r + marker + "x").c_str(), 0600), 0);
       },
       [](const std::string& r) {
         return std::vector<std::string>{"plaintext-residue|high|" + r + "/plain/w 无会话标记但存在 1 个业务文件",
                                         "plaintext-residue|high|" + r + "/plain/x 无会话标记但存在 1 个业务文件"};
       }},
      {"markers",
       [&](const std::string& r) {
         for (const char* w : {"a", "b", "c", "d", "e"}) Write(r + "/plain/" + w + "/f.txt", "x");
         Write(r + marker + "a", R"({"materializing":true,"expires_at":"2020-01-02T03:04:05Z"})");
         Write(r + marker + "b", R"({"expires_at":"2020-01-02T03:04:05.5+08:00","project":"b"})");
         Write(r + marker + "c", R"({"expires_at":"2999-01-01T00:00:00Z"})");
         Write(r + marker + "d", R"({"project":"d"})");
         Write(r + marker + "e", R"({"expires_at":12})");
       },
       [&](const std::string& r) {
         return std::vector<std::string>{
             "plaintext-materializing|high|" + r +
                 "/plain/a：work start 未完成（materializing=true），明文只有半套且不会自动收工",
             "plaintext-session-expired|high|" + r +
                 "/plain/b：会话已于 2020-01-02T03:04:05+08:00 过期但明文仍在（App 未运行/崩溃时不会自动收工）",
             "plaintext-session-corrupt|high|" + r + marker + "e 无法解析，无法判断会话是否仍有效"};
       }},
      {"audit chains",
       [](const std::string& r) {
         std::string a = r + "/audit/";
         fs::create_directories(a);
         ASSERT_TRUE(audit::Append(a + "vault.jsonl", Json{{"event", "x"}}));
         ASSERT_TRUE(audit::Append(a + "vault.jsonl", Json{{"event", "y"}}));
         std::string text;
         {
           std::ifstream in(a + "vault.jsonl");
           std::getline(in, text, '\0');
         }
         text[text.find("\"x\"") + 1] = 'z';
         Write(a + "vault.jsonl", text);
         ASSERT_TRUE(audit::Append(a + "gateway.jsonl", Json{{"event", "x"}}));
         fs::remove(a + "gateway.jsonl");
         ASSERT_TRUE(audit::Append(a + "agent.jsonl", Json{{"event", "x"}}));
         fs::remove(a + "agent.anchor");
       },
       [](const std::string& r) {
         std::string a = r + "/audit/";
         auto brk = audit::VerifyChain(a + "vault.jsonl");
         return std::vector<std::string>{"audit-chain-break-vault|high|" + a + "vault.jsonl:1 " + brk.reason,
                                         "audit-stream-missing-gateway|mid|" + a + "gateway.jsonl 不存在，但锚点 " + a +
                                             "gateway.anchor 仍存在：无法证明未被删/截断",
                                         "audit-anchor-missing-agent|low|" + a + "agent.jsonl 有哈希链但没有锚点 " + a +
                                             "agent.anchor：无法证明头部未被截断"};
       }},
      {"gateway sandbox live",
       [](const std::string& r) {
         Write(r + "/run/gateway.sandbox", "sandboxed=off\npid=" + std::to_string(getpid()) + "\nport=1\n");
       },
       [](const std::string&) {
         return std::vector<std::string>{
             "gateway-sandbox-off|mid|"
             "网关是唯一常驻的出网转发进程，此前不受任何文件系统收口；攻破即等于用户级代码执行。正常情况下 serve "
             "会自动套上网关档；若启动失败请看网关日志，应急可显式设 VARNOX_GATEWAY_SANDBOX=0 "
             "关闭（不建议，等于退回无防护）"};
       }},
      {"gateway sandbox dead or on",
       [&](const std::string& r) {
         Write(r + "/run/gateway.sandbox", "sandboxed=off\npid=" + std::to_string(dead) + "\n");
         Write(r + "/run/x", "");
       },
       [](const std::string&) { return std::vector<std::string>{}; }},
      {"strays",
       [&](const std::string& r) {
         Write(r + "/dek.env", "k");
         Write(r + "/run/agent-home/h", "");
         Write(r + "/run/tmp/t", "");
         Write(tmpd_ + "/vxjunk/deep/seal.key", "k");
         Write(tmpd_ + "/vxclean/a.txt", "k");
         Write(tmpd_ + "/other/seal.key", "k");
       },
       [&](const std::string& r) {
         return std::vector<std::string>{
             "vault-root-stray|high|" + r + "/dek.env：dek.env 是**明文**数据密钥，必须只存在于会话工作区与内存。",
             "vault-root-stray|low|" + r +
                 "/run/agent-home 非空（正常只在 agent 运行期间存在）。强杀会留下 Agent 的会话历史与缓存。",
             "vault-root-stray|low|" + r +
                 "/run/tmp 非空（正常只在 backup/restore 执行期间存在）。强杀会留下含 seal.key 的整包。",
             "temp-key-material|high|" + tmpd_ +
                 "/vxjunk 含 master.vxk / seal.key / 隔离钥匙串等。成因：进程被强杀时 defer 清理不执行。"};
       }},
      {"permissions",
       [](const std::string& r) {
         Write(r + "/plain/w/a.txt", "x", 0640);
         Write(r + "/plain/.x/a.txt", "x", 0644);
         fs::create_directories(r + "/logs/sub");
         ::chmod(r.c_str(), 0755);
         ::chmod((r + "/logs").c_str(), 0750);
         ::chmod((r + "/plain").c_str(), 0700);
         Write(r + "/loose", "x", 0644);
         Write(r + "/logs/l.log", "x", 0644);
         Write(r + "/logs/sub/s.log", "x", 0644);
         Write(r + "/keystore/k", "x", 0640);
       },
       [](const std::string& r) {
         return std::vector<std::string>{
             "plaintext-residue|high|" + r + "/plain/.x 无会话标记但存在 1 个业务文件",
             "plaintext-residue|high|" + r + "/plain/w 无会话标记但存在 1 个业务文件",
             "plain-perm-exposed|high|" + r +
                 "/plain/w：1 个文件带组/其他读权限（应为仅属主可读）；同机其他账户可读到已解密内容。",
             "vault-dir-perm-open|mid|共 2 个目录带组/其他位：" + r + "(755)、" + r + "/logs(750)",
             "managed-file-perm|mid|" + r + "/logs/l.log 权限 644（应 0600）",
             "managed-file-perm|high|" + r + "/keystore/k 权限 640（应 0600）",
             "managed-file-perm|high|" + r + "/loose 权限 644（应 0600）"};
       }},
      {"gateway hygiene",
       [](const std::string& r) {
         Write(r + "/gateway/transformer.json", R"({"other":1})");
         Write(r + "/gateway/mask_patterns.txt", "ok[0-9]+\n(?<=x)y\n# (?<=\n\n  (?<=x)y  \n");
         Write(r + "/gateway/upstreams.json", "{}", 0644);
         Write(r + "/gateway/token", "t");
       },
       [](const std::string& r) {
         return std::vector<std::string>{
             "gateway-mask-disabled|mid|transformer.json 的 transformer.enabled=false：Agent "
             "出站请求的密钥/语义敏感值将**原样**发往上游。",
             "gateway-mask-rule-invalid|low|第 2 行、第 5 行 "
             "的正则编译失败，加载时被**静默跳过**（该条规则实际不生效）。",
             "gateway-upstreams-perm|high|" + r +
                 "/gateway/upstreams.json 权限 644：文件内含真实上游 API key，组/其他位应清零。",
             "managed-file-perm|mid|" + r + "/gateway/upstreams.json 权限 644（应 0600）"};
       }},
      {"gateway switches that give nothing",
       [](const std::string& r) {
         Write(r + "/gateway/transformer.json", "not json");
         Write(r + "/gateway/mask_patterns.txt", "a+\n");
       },
       [](const std::string&) { return std::vector<std::string>{}; }},
      {"staging and trash",
       [](const std::string& r) {
         std::string v = r + "/vault/";
         fs::create_directories(v + ".staging/young");
         fs::create_directories(v + ".staging/old");
         Age(v + ".staging/young", std::chrono::minutes(59));
         Age(v + ".staging/old", std::chrono::minutes(90));
         auto eight = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
         Write(v + ".trash/t1/.trash-meta.json",
               R"({"trashed_at":")" + RFC3339UTC(TimePoint(eight)) + R"(","keep_days":0})");
         Write(v + ".trash/t2/.trash-meta.json",
               R"({"trashed_at":")" + RFC3339UTC(TimePoint(eight)) + R"(","keep_days":30})");
         fs::create_directories(v + ".trash/t3");
         Age(v + ".trash/t3", std::chrono::hours(24 * 7 + 1));
       },
       [](const std::string& r) {
         std::string v = r + "/vault/";
         return std::vector<std::string>{
             "staging-residue-old|low|" + v +
                 ".staging/old（1.5 小时前，正常 settle 秒级完成；可确认无并发 settle 后删除）",
             "trash-expired-t1|mid|" + v + ".trash/t1 已超保留 7 天（varnox 启动时会自动 purge；当前仍存在）",
             "trash-expired-t3|mid|" + v + ".trash/t3 已超保留 7 天（varnox 启动时会自动 purge；当前仍存在）"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = NewRoot();
    c.setup(r);
    EXPECT_EQ(Run(r), c.want(r));
  }
}

TEST_F(DoctorTest, FixedFieldsAndJSON) {
  std::string r = NewRoot();
  Write(r + "/backups/export-x", "");
  Write(r + "/gateway/transformer.json", "{}");
  auto rep = Doctor(FromRoot(r));
  std::erase_if(rep.Findings, [](const Finding& f) { return f.ID == "temp-key-material"; });
  ASSERT_EQ(rep.Findings.size(), 2u);
  EXPECT_EQ(ToJSON(rep.Findings[0]).dump(),
            R"({"id":"plaintext-residue","level":"high","title":"备份/导出明文残留","detail":")" + r +
                R"(/backups/export-x","fixable":false,"fix":"[manual] 确认后 lock 或删除"})");
  EXPECT_EQ(rep.Findings[1].Title, "网关出口变形已关闭");
  EXPECT_TRUE(rep.Findings[1].Fixable);
  EXPECT_EQ(rep.Findings[1].Fix,
            "[manual] 在 App「网关」页重新打开「出口变形」（或把 transformer.json 改成 \"enabled\": true）");
  EXPECT_EQ(ToJSON(Report{}).dump(2), "{\n  \"findings\": null,\n  \"total\": 0\n}");
}

TEST_F(DoctorTest, TokenFileOnlyOutsideAnIsolatedHome) {
  std::string r = NewRoot();
  Write(r + "/gateway/token", "t");
  EXPECT_TRUE(scanGatewayHygiene(FromRoot(r)).empty());  // HOME under /tmp
  env_.Set("HOME", "/var/tmp/vx-not-isolated");
  auto f = scanGatewayHygiene(FromRoot(r));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(
      Render(f[0]),
      "gateway-token-plaintext|mid|" + r +
          "/gateway/token 存在：正常部署 Bearer 应在登录钥匙串；明文文件是钥匙串不可用时的降级路径（同用户可读）。");
}

TEST_F(DoctorTest, HomeRootUnderATempEntryIsNotKeyResidue) {
  std::string r = tmpd_ + "/vxhome/.varnox";
  fs::create_directories(r);
  Write(r + "/master.vxk", "m");
  Write(tmpd_ + "/vxsib/seal.key", "k");
  std::vector<std::string> mine;
  for (const auto& f : scanTempResidue(FromRoot(r)))
    if (f.Detail.starts_with(tmpd_)) mine.push_back(f.Detail.substr(0, f.Detail.find(' ')));
  EXPECT_EQ(mine, std::vector<std::string>{tmpd_ + "/vxsib"});
  EXPECT_TRUE(sameOrAncestor("/a/b", "/a/b/c"));
  EXPECT_TRUE(sameOrAncestor("/a/b/", "/a/b"));
  EXPECT_FALSE(sameOrAncestor("/a/b", "/a/bc"));
  EXPECT_FALSE(sameOrAncestor("", "/a"));
  EXPECT_FALSE(processAlive(0));
  EXPECT_TRUE(processAlive(getpid()));
}

// Copies outside: workspace and stored targets, hidden folders, empty files, other content,
// and the cloud sentence from the folder's place, the xattr stand-in and its time-out.
TEST_F(DoctorTest, PlainCopiesOutside) {
  std::string r = NewRoot();
  Write(r + "/plain/w/notes.txt", "workspace text\n");
  Write(r + "/plain/w/empty.py", "");
  Write(r + "/vault/p/meta.json", R"({"id":"p","content_hashes":{"src/a.txt":")" + sm3Hex("stored text\n") +
                                      R"(","src/e.py":")" + sm3Hex("") + R"("}})");
  std::string dl = home_ + "/Downloads", docs = home_ + "/Documents";
  Write(dl + "/a.txt", "stored text\n");
  Write(dl + "/notes.txt", "workspace text\n");
  Write(dl + "/e.py", "");
  Write(dl + "/empty.py", "");
  Write(dl + "/other/a.txt", "other content\n");
  Write(dl + "/.hid/a.txt", "stored text\n");
  std::string mobile = home_ + "/Library/Mobile Documents/com~apple~CloudDocs";
  Write(mobile + "/a.txt", "stored text\n");
  Write(docs + "/cloud/a.txt", "stored text\n");
  Write(r + "/sweep-roots.txt", home_ + "/Library/Mobile Documents\n");
  ASSERT_EQ(std::system(("setfattr -n user.com.apple.file-provider-domain-id -v dom '" + docs + "/cloud'").c_str()), 0);

  const std::string cloud = "；⚠ 该目录在 iCloud/云盘同步域内：本地删除无法撤回云端/其他设备副本";
  auto want = std::vector<std::string>{
      "plain-copy-leak|high|" + dl + "/a.txt 与项目 p 的 src/a.txt 同内容（收工后副本）|path=" + dl +
          "/a.txt|project=p",
      "plain-copy-leak|high|" + dl + "/notes.txt 与 plain 内 notes.txt 同内容|path=" + dl + "/notes.txt",
      "plain-copy-leak|high|" + docs + "/cloud/a.txt 与项目 p 的 src/a.txt 同内容（收工后副本）" + cloud +
          "|path=" + docs + "/cloud/a.txt|project=p",
      "plain-copy-leak|high|" + mobile + "/a.txt 与项目 p 的 src/a.txt 同内容（收工后副本）" + cloud +
          "|path=" + mobile + "/a.txt|project=p",
  };
  std::vector<std::string> got;
  for (const auto& f : scanPlainLeakOutside(FromRoot(r))) got.push_back(Render(f));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // The stand-in hanging: its second runs out, the folder counts as not synced.
  fs::create_directories(base_ + "/xattr");
  Write(base_ + "/xattr/hang-seconds", "30");
  auto t0 = std::chrono::steady_clock::now();
  std::map<std::string, bool> cache;
  EXPECT_FALSE(cloudSynced(docs + "/cloud", cache));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(cloudSynced(mobile, cache));
}

// A home root inside a leak root: its own workspaces are not copies of themselves.
TEST_F(DoctorTest, HomeRootInsideALeakRootIsNotSearched) {
  std::string r = home_ + "/Documents/vault-home";
  fs::create_directories(r);
  Write(r + "/master.vxk", "m");
  env_.Set("VARNOX_ROOT", r);
  Write(r + "/plain/w/notes.txt", "workspace text\n");
  Write(r + "/vault/p/meta.json",
        R"({"id":"p","content_hashes":{"notes.txt":")" + sm3Hex("workspace text\n") + R"("}})");
  EXPECT_TRUE(scanPlainLeakOutside(FromRoot(r)).empty());
  Write(home_ + "/Documents/notes.txt", "workspace text\n");
  auto f = scanPlainLeakOutside(FromRoot(r));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, home_ + "/Documents/notes.txt");
}

TEST_F(DoctorTest, LeavesTheTreeUnchanged) {
  std::string r = NewRoot();
  Write(r + "/plain/w/a.txt", "x", 0644);
  Write(r + "/plain/.varnox-active-w", R"({"expires_at":"2020-01-01T00:00:00Z"})");
  Write(r + "/backups/export-1", "");
  Write(r + "/dek.env", "k", 0644);
  fs::create_directories(r + "/vault/.staging/s");
  Age(r + "/vault/.staging/s", std::chrono::hours(3));
  auto snap = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) +
                    "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = snap();
  EXPECT_GE(Doctor(FromRoot(r)).Total, 4);
  EXPECT_EQ(snap(), before);
}

TEST(CountBizFiles, SkipsOwnFilesAndNeverFollowsLinks) {
  char t[] = "/tmp/vx-biz-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string d = t;
  Write(d + "/.varnox-guard.md", "");
  Write(d + "/._a", "");
  Write(d + "/.lease", "");
  Write(d + "/sub/b", "");
  fs::create_directory_symlink("/usr", d + "/link");
  EXPECT_EQ(countBizFiles(d), 3);  // .lease, sub/b and the link itself
  fs::remove_all(d);
}

}  // namespace
}  // namespace varnox::gate
