#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "crypto/crypto.h"
#include "grant/grant.h"
#include "grant/parent_app.h"
#include "platform/process.h"
#include "vault/keys/dek_access.h"
#include "vault/keys/passphrase.h"
#include "vault/session/settle.h"

namespace varnox::cli {
namespace {

const std::string kBin = std::string(VARNOX_BINARY_DIR) + "/bin/varnox";
const std::string kProbe = std::string(VARNOX_BINARY_DIR) + "/testbin/cli_entry_probe";

platform::RunResult RunVarnox(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), kBin);
  env.push_back("HOME=/tmp/varnox-cli-test-home");
  env.push_back("VARNOX_ROOT=/tmp/varnox-cli-test-home/.varnox");
  auto r = platform::Run({.argv = args, .env = env});
  EXPECT_TRUE(r);
  return *r;
}

TEST(Entry, UsageTextForNoWordAndHelpWords) {
  auto plain = RunVarnox({});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
  const std::string& u = plain.out;
  EXPECT_EQ(u.rfind("Varnox - 国密项目加密（0.1.0）\n\nUsage:\n  varnox <command> [arguments]\n\nVault:\n  init\n", 0),
            0u);
  EXPECT_NE(u.find("\n  work stop <project>          (= settle)\n"), std::string::npos);
  EXPECT_NE(u.find("\n  rm <project>                 # 软删 → trash（可 restore）\n"), std::string::npos);
  EXPECT_NE(u.find("\n其他:\n  unlock <project>             # = work start --full\n"), std::string::npos);
  EXPECT_NE(u.find("\n\nModes: read-only | module-write | workspace-write | full\nNetworks: none | gateway | loopback "
                   "| all\n\n"),
            std::string::npos);
  const std::string tail = "敏感操作口径与已知限制见 README 与 docs/history/REVIEW-7roles-20260927.md。\n";
  ASSERT_GE(u.size(), tail.size());
  EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
  for (auto words : std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"--help"}, {"help", "extra", "words"}}) {
    auto r = RunVarnox(words);
    EXPECT_EQ(r.exit_code, 0) << words[0];
    EXPECT_EQ(r.out, u) << words[0];
  }
}

TEST(Entry, VersionAndUnknownCommand) {
  auto v = RunVarnox({"version", "ignored"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "0.1.0\n");
  for (const char* word : {"Init", "frobnicate", "--version"}) {
    auto r = RunVarnox({word});
    EXPECT_EQ(r.exit_code, 2) << word;
    EXPECT_EQ(r.err, Sprintf("unknown command: %s\n\n", word));
    EXPECT_EQ(r.out, UsageText());
  }
}

TEST(ErrorReport, CleanedTextAndHints) {
  struct Case {
    std::string raw, cleaned, hint;
  } cases[] = {
      {"vault: 口令错误", "vault: 口令错误",
       "1) 输入正确口令  2) passwd status 查看是否启用  3) 忘口令用备份恢复（见 "
       "docs/history/RCA-dek-seal-20260924.md）"},
      {"vault: dek.seal 打不开", "vault: dek.seal 打不开",
       "1) varnox recover legacy（口令走 stdin/钥匙串）  2) 找备份 dek.env / 旧 seal.key  3) 有明文则重新入库"},
      {"usage: varnox work start <project> [ttl] [--code CODE]",
       "usage: varnox work start <project> [ttl] [--code CODE]", "1) 在 App 发码  2) 60 秒内使用  3) 勿复用"},
      {"vault: 仍在写入", "vault: 仍在写入", "1) 让 Agent 停止写  2) 等 5 秒  3) 无写入后 settle --force"},
      {"vault: 存在活跃工作会话", "vault: 存在活跃工作会话",
       "1) varnox settle <项目> 收工清会话  2) 再 keys rekey dek-<项目>  3) 重新 work start"},
      {"crypto: MAC 校验失败", "crypto: MAC 校验失败",
       "1) varnox settle <项目> 清残留会话 DEK  2) varnox verify  3) 从 ~/.varnox/backups/*.vxbk 恢复；勿 purge"},
      {"vault: 未初始化", "vault: 未初始化",
       "1) varnox init 初始化库（App：点「初始化」）  2) 已有库从 ~/.varnox/backups 恢复 master.vxk  3) 再重试原命令"},
      {"grant: 仅 App 可发码", "grant: 仅 App 可发码", "1) 在 Varnox 界面操作  2) 后台 CLI 不可代替 App 按钮"},
      {"usage: varnox unlock <project>", "usage: varnox unlock <project>",
       "varnox gate doctor / status；审计 ~/.varnox/audit/"},
      // Library diagnostics are cut through their line feed; the hint still sees the raw text.
      {"vault: 打开失败 /tmp/GmSSL-3.1/src/sm4.c:12 bad\n口令不对", "vault: 打开失败 口令不对",
       "1) 输入正确口令  2) passwd status 查看是否启用  3) 忘口令用备份恢复（见 "
       "docs/history/RCA-dek-seal-20260924.md）"},
      {"crypto: x sm4_cbc a\nb sm4_cbc c\nd", "crypto: x b d", "varnox gate doctor / status；审计 ~/.varnox/audit/"},
      {"crypto: trailing pem_read no newline", "crypto: trailing",
       "varnox gate doctor / status；审计 ~/.varnox/audit/"},
      {"  error: error: twice  ", "error: twice", "varnox gate doctor / status；审计 ~/.varnox/audit/"},
  };
  for (const auto& c : cases) {
    Error e(c.raw);
    EXPECT_EQ(userError(e), c.cleaned) << c.raw;
    EXPECT_EQ(nextSteps(e), c.hint) << c.raw;
  }
}

// Sentinels choose the hint as their words do; an earlier entry's word still goes first.
TEST(ErrorReport, HintsBySentinel) {
  const std::string pass =
      "1) 输入正确口令  2) passwd status 查看是否启用  3) 忘口令用备份恢复（见 docs/history/RCA-dek-seal-20260924.md）";
  struct Case {
    Error err;
    std::string hint;
  } cases[] = {
      {Error("x", vault::ErrPassLocked), pass},
      {Error("x", vault::ErrBadPassphrase), pass},
      {Error("x", grant::ErrCodeInvalid), "1) 在 App 发码  2) 60 秒内使用  3) 勿复用"},
      {Error("x", vault::ErrStillWriting), "1) 让 Agent 停止写  2) 等 5 秒  3) 无写入后 settle --force"},
      {Error("x", crypto::ErrMAC),
       "1) varnox settle <项目> 清残留会话 DEK  2) varnox verify  3) 从 ~/.varnox/backups/*.vxbk 恢复；勿 purge"},
      {Error("x", vault::ErrNotInitialized),
       "1) varnox init 初始化库（App：点「初始化」）  2) 已有库从 ~/.varnox/backups 恢复 master.vxk  3) 再重试原命令"},
      {Error("x", grant::ErrNotApp), "1) 在 Varnox 界面操作  2) 后台 CLI 不可代替 App 按钮"},
      {Error("口令 x", grant::ErrNotApp), pass},
      {Errorf("outer: %w", Error("vxve1: MAC 校验失败（文件被篡改或密钥不匹配）", crypto::ErrMAC)),
       "1) varnox settle <项目> 清残留会话 DEK  2) varnox verify  3) 从 ~/.varnox/backups/*.vxbk 恢复；勿 purge"},
  };
  for (const auto& c : cases) EXPECT_EQ(nextSteps(c.err), c.hint) << c.err.message();
}

TEST(Entry, UnlockWordsRearranged) {
  auto none = UnlockWords({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "usage: varnox unlock <project>");
  EXPECT_EQ(UnlockWords({"p", "600", "--code", "c"}).value(), (Words{"p", "--full", "600", "--code", "c"}));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AgentRestart, ScrubbedEnvironmentAndPassphraseOnDescriptor3) {
  std::string out = "/tmp/varnox-probe-" + std::to_string(getpid());
  struct Case {
    std::string passphrase;  // "" = unset
    std::string inherited_marker;
    std::string want_pass;
    bool want_fd;
  } cases[] = {
      {"correct horse", "", "correct horse", true},
      {"correct horse", "VARNOX_AGENT_CLEAN_ENV=0", "correct horse", true},
      {"-", "", "<unset>", false},
      {"", "", "<unset>", false},
  };
  for (const auto& c : cases) {
    unlink(out.c_str());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "OPENAI_API_KEY=sk-should-not-pass",
                                    "GITHUB_TOKEN=ghp_x", "VARNOX_SEAL_PASS=seal-secret"};
    if (!c.passphrase.empty()) env.push_back("VARNOX_PASSPHRASE=" + c.passphrase);
    if (!c.inherited_marker.empty()) env.push_back(c.inherited_marker);
    auto r = platform::Run({.argv = {kProbe, "agent", out}, .timeout = std::chrono::seconds(20), .env = env});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("干净环境重启失败"), std::string::npos);
    std::string got = ReadAll(out);
    std::string environ = got.substr(0, got.find("\npassphrase:"));
    std::vector<std::string> vars;
    std::stringstream ss(environ.substr(std::string("environ:").size()));
    for (std::string kv; std::getline(ss, kv, '\0');) vars.push_back(kv);
    auto has = [&](const std::string& kv) { return std::find(vars.begin(), vars.end(), kv) != vars.end(); };
    EXPECT_TRUE(has("VARNOX_AGENT_CLEAN_ENV=1"));
    EXPECT_FALSE(has("VARNOX_AGENT_CLEAN_ENV=0"));
    EXPECT_EQ(has("VARNOX_PASSPHRASE_FD=3"), c.want_fd);
    for (const auto& kv : vars) {
      EXPECT_NE(kv.rfind("VARNOX_PASSPHRASE=", 0), 0u) << kv;
      EXPECT_EQ(kv.find("sk-should-not-pass"), std::string::npos) << kv;
      EXPECT_EQ(kv.find("ghp_x"), std::string::npos) << kv;
      EXPECT_EQ(kv.find("seal-secret"), std::string::npos) << kv;
    }
    EXPECT_NE(got.find("\npassphrase:" + c.want_pass + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nfd-var-now:<unset>\n"), std::string::npos);
  }
  unlink(out.c_str());
}

TEST(AgentRestart, RealProgramRestartsThenRunsTheAgentCommand) {
  auto r = RunVarnox({"agent", "p"}, {"VARNOX_PASSPHRASE=abc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("agent: 无活跃会话，需要 --code"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varnox::cli
