// `varnox agent-config` run through the built program in a throwaway home.
#include <gtest/gtest.h>

#include "e2e_home.h"

namespace e2e {
namespace {

class AgentConfigTest : public HomeTest {
 protected:
  std::string Sh(const std::string& rest) const { return Bin("bin/varnox") + " agent-config " + rest; }
  // One run through the shell, for standard input from /dev/null or a terminal.
  Out Shell(const std::string& line) { return Exec({"/bin/sh", "-c", line}); }
  std::string MachineToken() const { return Slurp(root_ + "/gateway/token"); }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  static std::string B64URLDecode(std::string_view s) {
    auto val = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '-') return 62;
      if (c == '_') return 63;
      return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : s) {
      int v = val(c);
      if (v < 0) break;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += char((acc >> bits) & 0xff);
      }
    }
    return out;
  }
  // The token written into the claude settings.
  std::string ClaudeToken() const {
    auto j = varnox::ParseJson(Slurp(home_ + "/.claude/settings.json"));
    return j ? (*j)["env"].value("ANTHROPIC_AUTH_TOKEN", "") : "";
  }
};

TEST_F(AgentConfigTest, ClaudeApplyRevertFromNothing) {
  auto r = Run({"agent-config", "apply", "--agent", "claude", "--port", "8080"}, {}, "tok\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已写入 " + home_ + "/.claude/settings.json\n备份：" + root_ +
                       "/backups/agentconf/claude/settings.json（varnox agent-config revert --agent claude 可还原）\n");
  EXPECT_EQ(
      Slurp(home_ + "/.claude/settings.json"),
      "{\n\"env\": {\n  \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8080\",\n  \"ANTHROPIC_AUTH_TOKEN\": \"tok\"\n}}");
  EXPECT_EQ(Slurp(root_ + "/backups/agentconf/claude/settings.json.absent"), "原文件不存在\n");
  EXPECT_FALSE(Exists(root_ + "/gateway/token"));  // a piped token makes no machine token

  auto rv = Run({"agent-config", "revert", "--agent", "claude"});
  ASSERT_EQ(rv.code, 0) << rv.err;
  EXPECT_EQ(rv.out, "已还原 " + home_ + "/.claude/settings.json\n");
  EXPECT_FALSE(Exists(home_ + "/.claude/settings.json"));
  EXPECT_FALSE(Exists(root_ + "/backups/agentconf/claude/settings.json.absent"));
  auto again = Run({"agent-config", "revert", "--agent", "claude"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("error: agentconf: 没有可还原的备份（Claude Code 未被接管过）\n"), std::string::npos)
      << again.err;

  bool applied = false, reverted = false;
  for (const auto& rec : AuditLines("control.jsonl")) {
    applied |= rec.value("event", "") == "agent-config-apply" && rec.value("agent", "") == "claude";
    reverted |= rec.value("event", "") == "agent-config-revert";
  }
  EXPECT_TRUE(applied && reverted);
}

TEST_F(AgentConfigTest, CodexExactFileAndRefusals) {
  auto r = Run({"agent-config", "apply", "--agent", "codex", "--model", "gpt-5"}, {}, "  T  \nsecond line\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(home_ + "/.codex/config.toml"),
            "model_provider = \"varnox\"\n\nmodel = \"gpt-5\"\n[model_providers.varnox]\nname = \"Varnox\"\n"
            "base_url = \"http://127.0.0.1:9999/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"T\"\n");
  auto same = Run({"agent-config", "apply", "--agent", "codex", "--model", "gpt-5"}, {}, "T");
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "配置已指向网关，无需改动\n备份：" + root_ +
                          "/backups/agentconf/codex/config.toml（varnox agent-config revert --agent codex 可还原）\n");

  auto dsh = Shell(Sh("apply --agent dsh </dev/null"));
  EXPECT_EQ(dsh.code, 1);
  EXPECT_NE(dsh.err.find("error: agentconf: DeepSeek Harness 没有文件级端点可改（none）\n"), std::string::npos)
      << dsh.err;

  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: success
  } cases[] = {
      {{"apply", "-a", "claude", "--port", "0"}, "agent-config: --port 非法: \"0\""},
      {{"apply", "-a", "claude", "--port", "70000"}, "agent-config: --port 非法: \"70000\""},
      {{"apply", "-a", "claude", "--port", "x1"}, "agent-config: --port 非法: \"x1\""},
      {{"apply", "-a", "claude", "--port", "65535"}, ""},
      {{"apply", "-a", "claude", "--port"}, "agent-config: --port 缺参数"},
      {{"apply", "--agent"}, "agent-config: --agent 缺参数"},
      {{"status", "-a", "claude", "--base-url"}, "agent-config: --base-url 缺参数"},
      {{"list", "--model"}, "agent-config: --model 缺参数"},
      {{"apply"}, "agent-config: apply 需要 --agent <id>"},
      {{"revert"}, "agent-config: revert 需要 --agent <id>"},
      {{"status"}, "agent-config: status 需要 --agent <id>"},
      {{"apply", "-a", "Claude"}, "agent-config: 未知 Agent \"Claude\"（varnox agent-config list 看清单）"},
      {{"revert", "-a", "x"}, "agent-config: 未知 Agent \"x\"\n"},
      {{}, "usage: varnox agent-config list|apply|revert|status"},
      {{"lists"}, "usage: varnox agent-config list|apply|revert|status"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent-config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Run(args, {}, "tok\n");
    if (c.err.empty()) {
      EXPECT_EQ(o.code, 0) << o.err;
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_NE(o.err.find("error: " + c.err), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
  EXPECT_NE(Slurp(home_ + "/.claude/settings.json").find("\"http://127.0.0.1:65535\""), std::string::npos);
  auto base = Run({"agent-config", "apply", "-a", "claude", "--port", "8080", "--base-url", "http://127.0.0.1:7777/"},
                  {}, "tok\n");
  ASSERT_EQ(base.code, 0) << base.err;
  EXPECT_NE(Slurp(home_ + "/.claude/settings.json").find("\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:7777\""),
            std::string::npos);
}

// Without a piped token the agent gets a token scoped to it, never the machine token:
// standard input at a terminal, on /dev/null, or an empty pipe.
TEST_F(AgentConfigTest, ScopedTokenWhenNothingIsPiped) {
  auto null = Shell(Sh("apply --agent claude </dev/null"));
  ASSERT_EQ(null.code, 0) << null.err;
  std::string machine = MachineToken();
  ASSERT_FALSE(machine.empty());
  std::string tok = ClaudeToken();
  ASSERT_TRUE(tok.starts_with("vxs.")) << tok;
  EXPECT_EQ(tok.find(Trim(machine)), std::string::npos);
  size_t dot = tok.find('.', 4);
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(B64URLDecode(tok.substr(4, dot - 4)), "agent-config/claude");

  // A terminal on standard input: the same token again, so nothing changes.
  auto tty = Exec({"/usr/bin/script", "-qec", Sh("apply --agent claude"), "/dev/null"});
  ASSERT_EQ(tty.code, 0) << tty.err << tty.out;
  EXPECT_NE(tty.out.find("配置已指向网关，无需改动"), std::string::npos) << tty.out;
  EXPECT_EQ(ClaudeToken(), tok);

  auto empty = Run({"agent-config", "apply", "--agent", "claude"}, {}, "");
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(ClaudeToken(), tok);
  EXPECT_EQ(MachineToken(), machine);

  auto codex = Shell(Sh("apply --agent codex </dev/null"));
  ASSERT_EQ(codex.code, 0) << codex.err;
  std::string codexFile = Slurp(home_ + "/.codex/config.toml");
  EXPECT_EQ(codexFile.find(Trim(machine)), std::string::npos);
  EXPECT_NE(codexFile.find("experimental_bearer_token = \"vxs."), std::string::npos);
  EXPECT_EQ(codexFile.find(tok), std::string::npos);  // scoped to codex, not claude

  // Rotating the machine token changes (revokes) the scoped one.
  auto rot = Run({"keys", "rotate", "gateway-token"});
  ASSERT_EQ(rot.code, 0) << rot.err;
  auto after = Shell(Sh("apply --agent claude </dev/null"));
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_NE(ClaudeToken(), tok);
}

// The gateway's front door takes the scoped token (its own network namespace, so the fixed
// port meets no other test). A path that is no model path is answered by the local echo; a
// model path would be relayed to the vendor, which the namespace cannot reach; the project
// paths refuse it.
TEST_F(AgentConfigTest, GatewayAcceptsTheScopedToken) {
  if (Exec({"/usr/bin/unshare", "-n", "/bin/true"}).code != 0) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_EQ(Shell(Sh("apply --agent claude </dev/null")).code, 0);
  std::string tok = ClaudeToken();
  ASSERT_TRUE(tok.starts_with("vxs."));
  std::string script =
      "/usr/sbin/ip link set lo up || exit 90\n'" + Bin("bin/varnox") +
      "' gateway serve --port 18999 >/dev/null 2>&1 &\n"
      "GP=$!\nfor i in $(seq 100); do curl -s http://127.0.0.1:18999/healthz | grep -q ok && break; sleep 0.05; done\n"
      "for t in '" +
      tok +
      "' wrong; do curl -s -o /dev/null -w '%{http_code} ' -H \"Authorization: Bearer $t\" "
      "-H 'Content-Type: application/json' -d '{\"model\":\"m\"}' http://127.0.0.1:18999/up/x; done\n"
      "for u in 'file?p=demo&path=a.txt' 'settle?p=demo'; do curl -s -o /dev/null -w 'P%{http_code} ' -H "
      "\"Authorization: Bearer " +
      tok + "\" \"http://127.0.0.1:18999/$u\"; done\nkill $GP\n";
  auto r = Exec({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script}, {"VARNOX_GATEWAY_SANDBOX=0"});
  // Past the front door the request is relayed or echoed (no upstream answers in here); only
  // the wrong token is turned away there.
  // The agent's token is scoped to its configuration, not to a project: the project API
  // refuses it for every project.
  ASSERT_EQ(r.out.size(), 18u) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(" 401 P403 P403 ")) << r.out;
  std::string first = r.out.substr(0, 3);
  EXPECT_TRUE(first != "401" && first != "403" && first != "429" && first != "000") << r.out;
}

TEST_F(AgentConfigTest, ListAndStatus) {
  ASSERT_EQ(Run({"agent-config", "apply", "--agent", "codex"}, {}, "tok\n").code, 0);
  WriteFile(home_ + "/.claude/settings.json", "{}");
  ASSERT_EQ(Run({"agent-config", "apply", "--agent", "claude"}, {}, "tok\n").code, 0);

  auto l = Run({"agent-config", "list"});
  ASSERT_EQ(l.code, 0) << l.err;
  std::vector<std::string> lines;
  std::stringstream ss(l.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u) << l.out;
  EXPECT_EQ(lines[0], "ID          KIND   配置文件                             说明");
  EXPECT_TRUE(lines[1].starts_with("codex       toml   ~/.codex/config.toml             改 model_provider"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" [已接管]")) << lines[1];
  EXPECT_TRUE(lines[4].ends_with(" [可还原]")) << lines[4];  // claude: no "varnox" in its file
  EXPECT_TRUE(lines[7].starts_with("dsh         none   -                                ~/.dsh")) << lines[7];
  EXPECT_TRUE(lines[10].starts_with("orca        none   -   ")) << lines[10];
  EXPECT_TRUE(lines[5].starts_with("tuvo        jsonc  ~/.config/tuvocode/tuvocode.jsonc 改")) << lines[5];
  // A home given with a trailing "/" still shows as "~/".
  auto slash = Shell("HOME='" + home_ + "/' " + Sh("list"));
  EXPECT_EQ(slash.out, l.out);

  auto lj = Run({"agent-config", "list", "--json"});
  ASSERT_EQ(lj.code, 0) << lj.err;
  auto rows = varnox::ParseJson(lj.out);
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 10) << lj.out;
  std::vector<std::string> codexKeys, wbKeys, orcaKeys;
  for (auto it = (*rows)[0].begin(); it != (*rows)[0].end(); ++it) codexKeys.push_back(it.key());
  for (auto it = (*rows)[7].begin(); it != (*rows)[7].end(); ++it) wbKeys.push_back(it.key());
  for (auto it = (*rows)[9].begin(); it != (*rows)[9].end(); ++it) orcaKeys.push_back(it.key());
  EXPECT_EQ(codexKeys, (std::vector<std::string>{"id", "name", "kind", "path", "cli", "app_keys", "note",
                                                 "supports_config", "managed"}));
  EXPECT_EQ(wbKeys,
            (std::vector<std::string>{"id", "name", "kind", "path", "cli", "app_keys", "note", "supports_config",
                                      "needs_loopback_listen", "custom_model_id", "bundled_cli", "config_absent"}));
  EXPECT_EQ(orcaKeys, (std::vector<std::string>{"id", "name", "kind", "cli", "app_keys", "note", "supports_config"}));
  EXPECT_EQ((*rows)[9]["supports_config"], false);
  EXPECT_EQ((*rows)[7]["bundled_cli"].dump(),
            "{\"app_name\":\"WorkBuddy\",\"rel_path\":\"Resources/app.asar.unpacked/cli/bin/codebuddy\","
            "\"needs_node\":true,\"args\":[\"-p\",\"--model\",\"{model}\",\"--no-session-persistence\",\"{prompt}\"]}");
  EXPECT_EQ((*rows)[2]["stack"], "chromium");
  EXPECT_EQ((*rows)[2]["l3_available"], true);

  auto st = Run({"agent-config", "status", "--agent", "codex"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out,
            "Codex CLI / Codex++（toml）\n配置文件：" + home_ + "/.codex/config.toml\n已接管：true\n有备份：false\n");
  auto sj = Run({"agent-config", "status", "--agent", "claude", "--json"});
  ASSERT_EQ(sj.code, 0) << sj.err;
  EXPECT_EQ(sj.out, "{\n  \"adapter\": \"claude\",\n  \"path\": \"" + home_ +
                        "/.claude/settings.json\",\n  \"kind\": \"json\",\n  \"managed\": false,\n"
                        "  \"backup_exists\": true,\n  \"config_absent\": false\n}\n");
  auto unknown = Run({"agent-config", "status", "--agent", "nope", "--json"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("agent-config: 未知 Agent \"nope\""), std::string::npos);
}

// A real settings file holding a vendor key: the slot is sealed, revert gives the bytes back.
TEST_F(AgentConfigTest, SealedBackupOfAVendorKey) {
  std::string original =
      "{\r\n    \"env\": {\r\n        \"ANTHROPIC_API_KEY\": \"sk-ant-api03-secret\"\r\n    }\r\n}\r\n";
  WriteFile(home_ + "/.claude/settings.json", original);
  ASSERT_EQ(Run({"agent-config", "apply", "--agent", "claude"}, {}, "tok\n").code, 0);
  std::string slot = Slurp(root_ + "/backups/agentconf/claude/settings.json");
  EXPECT_TRUE(slot.starts_with("VXVE1"));
  EXPECT_EQ(slot.find("sk-ant-api03-secret"), std::string::npos);
  EXPECT_EQ(Mode(root_ + "/backups/agentconf/claude/settings.json"), 0600u);
  ASSERT_EQ(Run({"agent-config", "revert", "--agent", "claude"}).code, 0);
  EXPECT_EQ(Slurp(home_ + "/.claude/settings.json"), original);

  // A slot in the clear, left by an earlier version, still reverts.
  ASSERT_EQ(Run({"agent-config", "apply", "--agent", "claude"}, {}, "tok\n").code, 0);
  WriteFile(root_ + "/backups/agentconf/claude/settings.json", original);
  ASSERT_EQ(Run({"agent-config", "revert", "--agent", "claude"}).code, 0);
  EXPECT_EQ(Slurp(home_ + "/.claude/settings.json"), original);
}

}  // namespace
}  // namespace e2e
