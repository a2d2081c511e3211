// Real coding agents (from npm, pinned by tests/agents/package-lock.json) reading the files
// `varnox agent-config apply` took over: each runs in a network namespace of its own, with
// only loopback up, and sends its first model call to a loopback HTTP recorder.
#include <gtest/gtest.h>

#include "e2e_home.h"
#include "npm_fixtures.h"

namespace e2e {
namespace {

std::string Source(const std::string& rel) { return std::string(VARNOX_SOURCE_DIR) + "/" + rel; }

class RealAgentTest : public HomeTest {
 protected:
  std::string Agents(std::string* why) { return AgentModules(why); }

  bool CanUnshare(std::string* why) {
    auto r = Exec({"/usr/bin/unshare", "-n", "/bin/true"});
    if (r.code == 0) return true;
    *why = "cannot make a network namespace (unshare -n): " + r.err;
    return false;
  }

  // Inside a fresh network namespace: loopback up, the recorder on a free port, the takeover
  // (token from /dev/null: scoped to the agent), then the agent command in a work folder.
  std::vector<varnox::Json> RunAgent(const std::string& agentArgs, const std::string& agentCmd) {
    std::string rec = base_ + "/rec.log", port = base_ + "/port";
    fs::create_directories(base_ + "/work");
    std::string script =
        "/usr/sbin/ip link set lo up || exit 90\n"
        "python3 '" +
        Source("tests/agents/recorder.py") + "' '" + rec + "' '" + port +
        "' &\n"
        "RP=$!\n"
        "for i in $(seq 100); do [ -f '" +
        port +
        "' ] && break; sleep 0.05; done\n"
        "'" +
        Bin("bin/varnox") + "' agent-config apply " + agentArgs + " --port $(cat '" + port +
        "') </dev/null || exit 91\n"
        "cd '" +
        base_ +
        "/work'\n"
        "timeout 90 " +
        agentCmd + " </dev/null >'" + base_ +
        "/agent.out' 2>&1\n"
        "kill $RP\n";
    auto r = Launch({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script}, {}, std::chrono::minutes(3));
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err + r->out : r.error().message());
    std::vector<varnox::Json> out;
    std::ifstream in(rec);
    for (std::string line; std::getline(in, line);)
      if (auto j = varnox::ParseJson(line)) out.push_back(std::move(*j));
    if (out.empty()) ADD_FAILURE() << "no request recorded; agent said:\n" << Slurp(base_ + "/agent.out");
    return out;
  }
};

TEST_F(RealAgentTest, CodexExecCallsTheGatewayWithItsToken) {
  std::string why;
  if (!CanUnshare(&why)) GTEST_SKIP() << why;
  std::string bin = Agents(&why);
  if (bin.empty()) GTEST_SKIP() << why;
  WriteFile(home_ + "/.codex/config.toml", Slurp(Source("src/agentconf/testdata/codex/config.toml")));

  auto reqs = RunAgent("--agent codex --model gpt-5", bin + ".bin/codex exec --skip-git-repo-check 'say hi'");
  ASSERT_FALSE(reqs.empty());
  std::string config = Slurp(home_ + "/.codex/config.toml");
  size_t at = config.find("experimental_bearer_token = \"");
  ASSERT_NE(at, std::string::npos) << config;
  std::string token = config.substr(at + 29, config.find('"', at + 29) - at - 29);
  EXPECT_TRUE(token.starts_with("vxs.")) << token;
  EXPECT_EQ(reqs[0].value("method", ""), "POST");
  EXPECT_EQ(reqs[0].value("path", ""), "/v1/responses");
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer " + token);
  EXPECT_NE(reqs[0].value("body", "").find("\"gpt-5\""), std::string::npos);
  // The user's own settings are still there.
  for (const char* kept : {"[profiles.fast]", "[mcp_servers.github]", "approval_policy = \"on-request\"",
                           "exclude = [\"AWS_*\", \"AZURE_*\"]"})
    EXPECT_NE(config.find(kept), std::string::npos) << kept;
}

TEST_F(RealAgentTest, ClaudePrintCallsTheGatewayWithItsToken) {
  std::string why;
  if (!CanUnshare(&why)) GTEST_SKIP() << why;
  std::string bin = Agents(&why);
  if (bin.empty()) GTEST_SKIP() << why;
  WriteFile(home_ + "/.claude/settings.json", Slurp(Source("src/agentconf/testdata/claude/settings.json")));

  auto reqs = RunAgent("--agent claude", "/usr/bin/node " + bin + "@anthropic-ai/claude-code/cli-wrapper.cjs -p hi");
  ASSERT_FALSE(reqs.empty());
  auto settings = varnox::ParseJson(Slurp(home_ + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  std::string token = (*settings)["env"].value("ANTHROPIC_AUTH_TOKEN", "");
  EXPECT_TRUE(token.starts_with("vxs.")) << token;
  bool sawMessages = false;
  for (const auto& r : reqs) {
    if (r.value("method", "") != "POST" || !r.value("path", "").starts_with("/v1/messages")) continue;
    sawMessages = true;
    EXPECT_EQ(r["headers"].value("authorization", ""), "Bearer " + token);
  }
  EXPECT_TRUE(sawMessages) << reqs[0].dump();
  EXPECT_EQ((*settings)["permissions"]["defaultMode"], "acceptEdits");
  EXPECT_EQ((*settings)["hooks"]["PostToolUse"][0]["matcher"], "Edit|Write");
  EXPECT_EQ((*settings)["env"]["DISABLE_AUTOUPDATER"], "1");
}

// The JSONC takeover read by an independent JSONC reader (npm jsonc-parser): the original with
// exactly provider.varnox and model changed, comments in the untouched parts kept.
TEST_F(RealAgentTest, TuvoTakeoverReadsBackWithJsoncParser) {
  std::string why;
  std::string mods = Agents(&why);
  if (mods.empty()) GTEST_SKIP() << why;
  std::string original = Slurp(Source("src/agentconf/testdata/tuvo/tuvocode.jsonc"));
  std::string path = home_ + "/.config/tuvocode/tuvocode.jsonc";
  WriteFile(path, original);
  auto r = Run({"agent-config", "apply", "--agent", "tuvo", "--model", "qwen3-coder-plus"}, {}, "tok\n");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string after = Slurp(path);
  EXPECT_NE(after.find("// key from the keychain helper"), std::string::npos);
  EXPECT_NE(after.find("/* local only */"), std::string::npos);

  auto read = [&](const std::string& file) {
    std::string js = "const p = require('" + mods +
                     "jsonc-parser'); const errors = [];"
                     "const v = p.parse(require('fs').readFileSync(process.argv[1], 'utf8'), errors,"
                     " {allowTrailingComma: false}); if (errors.length) { console.error(JSON.stringify(errors));"
                     " process.exit(3); } process.stdout.write(JSON.stringify(v));";
    auto o = Exec({"/usr/bin/node", "-e", js, file});
    EXPECT_EQ(o.code, 0) << o.err;
    auto j = varnox::ParseJson(o.out);
    return j ? *j : varnox::Json();
  };
  WriteFile(base_ + "/original.jsonc", original);
  varnox::Json want = read(base_ + "/original.jsonc");
  want["model"] = "varnox/qwen3-coder-plus";
  want["provider"]["varnox"] = varnox::Json::parse(
      "{\"models\": {\"qwen3-coder-plus\": {}}, \"npm\": \"@ai-sdk/openai-compatible\","
      " \"options\": {\"apiKey\": \"tok\", \"baseURL\": \"http://127.0.0.1:9999/v1\"}}");
  EXPECT_EQ(read(path).dump(), want.dump());
}

}  // namespace
}  // namespace e2e
