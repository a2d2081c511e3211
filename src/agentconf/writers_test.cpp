#include "agentconf/writers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentconf/oracle_test_util.h"
#include "base/env_test_util.h"

namespace varnox::agentconf {
namespace {

namespace fs = std::filesystem;
using testing::Parsed;

std::string Testdata(const std::string& rel) {
  return std::string(VARNOX_SOURCE_DIR) + "/src/agentconf/testdata/" + rel;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file must exist and equal got; a missing one is written for review and fails.
void ExpectGolden(const std::string& rel, const std::string& got) {
  std::string path = Testdata(rel);
  if (!fs::exists(path)) {
    std::ofstream(path, std::ios::binary) << got;
    ADD_FAILURE() << "golden written, review it: " << path;
    return;
  }
  EXPECT_EQ(got, ReadAll(path)) << rel;
}

enum class Oracle { Toml, Yaml, Json, JsonComments };

Parsed Parse(Oracle o, const std::string& text) {
  switch (o) {
    case Oracle::Toml:
      return testing::TomlOracle(text);
    case Oracle::Yaml:
      return testing::YamlOracle(text);
    case Oracle::Json:
      return testing::JsonOracle(text);
    case Oracle::JsonComments:
      return testing::JsonOracle(text, true);
  }
  return Parsed();
}

// Lines of a that are not in b's longest common subsequence with a.
std::vector<std::string> RemovedLines(const Lines& a, const Lines& b) {
  std::vector<std::vector<int>> dp(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      dp[i][j] = a[i] == b[j] ? dp[i + 1][j + 1] + 1 : std::max(dp[i + 1][j], dp[i][j + 1]);
  std::vector<std::string> removed;
  size_t i = 0, j = 0;
  while (i < a.size()) {
    if (j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && dp[i][j + 1] >= dp[i + 1][j]) {
      ++j;
    } else {
      removed.push_back(a[i++]);
    }
  }
  return removed;
}

// The bytes of in that out does not keep as a common prefix and suffix.
std::string ReplacedMiddle(const std::string& in, const std::string& out) {
  size_t p = 0;
  while (p < in.size() && p < out.size() && in[p] == out[p]) ++p;
  size_t s = 0;
  while (s < in.size() - p && s < out.size() - p && in[in.size() - 1 - s] == out[out.size() - 1 - s]) ++s;
  return in.substr(p, in.size() - p - s);
}

struct FixtureCase {
  const char* name;
  Writer write;
  std::string fixture;
  std::string golden;
  Target target;
  Oracle oracle;
  // The parsed original with these changes (JSON pointer, value) must equal the parsed output.
  std::vector<std::pair<std::string, Parsed>> changes;
  // TOML and YAML: the only input lines that may go. JSON: the bytes of the input between the
  // kept prefix and suffix ("-" to skip the check where the edits are not contiguous).
  std::vector<std::string> removed;
};

const Target kT{"http://127.0.0.1:9999", "vxs.dGVzdA.c2lnbmF0dXJl", ""};
Target With(std::string model, std::string base = "http://127.0.0.1:9999") {
  Target t = kT;
  t.Model = std::move(model);
  t.BaseURL = std::move(base);
  return t;
}

std::vector<FixtureCase> Cases() {
  const std::string tok = kT.Token;
  Parsed codexTable = {{"name", "Varnox"},
                       {"base_url", "http://127.0.0.1:9999/v1"},
                       {"wire_api", "responses"},
                       {"experimental_bearer_token", tok}};
  std::vector<std::pair<std::string, Parsed>> codexChanges = {
      {"/model_provider", "varnox"}, {"/model", "gpt-5"}, {"/model_providers", {{"varnox", codexTable}}}};
  std::vector<std::string> codexRemoved = {"model = \"o3\"   # the default until gpt-5 is stable"};
  Parsed claudeEnv = Parsed::parse(ReadAll(Testdata("claude/settings.json")))["env"];
  claudeEnv["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9999";
  claudeEnv["ANTHROPIC_AUTH_TOKEN"] = tok;
  Parsed tuvoProvider = {{"models", {{"qwen3-coder-plus", Parsed::object()}}},
                         {"npm", "@ai-sdk/openai-compatible"},
                         {"options", {{"apiKey", tok}, {"baseURL", "http://127.0.0.1:9999/v1"}}}};
  Parsed piProvider = {{"api", "openai-completions"},
                       {"apiKey", tok},
                       {"baseUrl", "http://127.0.0.1:9999/v1"},
                       {"models", {{{"id", "glm-4.6"}, {"name", "glm-4.6"}}}}};
  Parsed minimaxModels = testing::YamlOracle(ReadAll(Testdata("minimax/config.yaml")))["provider"]["minimax"]["models"];
  Parsed minimaxCustom = {
      {"varnox",
       {{"name", "Varnox"},
        {"kind", "custom"},
        {"enabled", true},
        {"api", "anthropic-messages"},
        {"options", {{"authMode", "api-key"}, {"baseURL", "http://127.0.0.1:9999/v1"}, {"apiKey", tok}}},
        {"models", minimaxModels}}}};
  Parsed kimiModel = {{"provider", "varnox"},
                      {"model", "kimi-k2.5"},
                      {"max_context_size", 131072},
                      {"capabilities", {"tool_use"}},
                      {"display_name", "Varnox"}};
  auto zrule = [&](int i, const char* wire, const char* url) {
    std::string r = "/config/providerConfigRules/providerRules/" + std::to_string(i) + "/config";
    return std::vector<std::pair<std::string, Parsed>>{{r + "/access/type", "api-key"},
                                                       {r + "/access/apiKey", tok},
                                                       {r + "/api/type", wire},
                                                       {r + "/api/baseUrl", url}};
  };
  std::vector<std::pair<std::string, Parsed>> zchanges;
  for (auto& v : {zrule(0, "anthropic-messages", "http://127.0.0.1:9999"),
                  zrule(1, "anthropic-messages", "http://127.0.0.1:9999"),
                  zrule(2, "openai-responses", "http://127.0.0.1:9999/v1"),
                  zrule(3, "openai-responses", "http://127.0.0.1:9999/v1")})
    zchanges.insert(zchanges.end(), v.begin(), v.end());
  std::string wb = "/models/";
  return {
      {"codex", writeCodex, "codex/config.toml", "codex/config.toml.golden", With("gpt-5"), Oracle::Toml, codexChanges,
       codexRemoved},
      {"codex CRLF, blanks and slashes around the base", writeCodex, "codex/config.crlf.toml",
       "codex/config.toml.golden", With("gpt-5", "  http://127.0.0.1:9999///  "), Oracle::Toml, codexChanges,
       codexRemoved},
      {"codex without final newline", writeCodex, "codex/config.nonl.toml", "codex/config.toml.golden", With(" gpt-5 "),
       Oracle::Toml, codexChanges, codexRemoved},
      {"kimi",
       writeKimi,
       "kimi/config.toml",
       "kimi/config.toml.golden",
       With("kimi-k2.5"),
       Oracle::Toml,
       {{"/default_provider", "varnox"},
        {"/default_model", "varnox/kimi-k2.5"},
        {"/providers/varnox", {{"type", "openai"}, {"api_key", tok}, {"base_url", "http://127.0.0.1:9999/v1"}}},
        {"/models/varnox~1kimi-k2.5", kimiModel}},
       {"default_provider = \"moonshot\"", "default_model = \"moonshot/kimi-k2-0905-preview\""}},
      {"minimax",
       writeMiniMax,
       "minimax/config.yaml",
       "minimax/config.yaml.golden",
       With(""),
       Oracle::Yaml,
       {{"/defaultModel", "custom_provider:varnox/MiniMax-M2"},
        {"/defaultLightModel", "custom_provider:varnox/MiniMax-M2-Stable"},
        {"/custom_provider", minimaxCustom}},
       {"defaultModel: minimax/MiniMax-M2   # picked in the model menu",
        "defaultLightModel: minimax/MiniMax-M2-Stable"}},
      {"claude",
       writeClaude,
       "claude/settings.json",
       "claude/settings.json.golden",
       kT,
       Oracle::Json,
       {{"/env", claudeEnv}},
       {""}},
      {"claude four spaces",
       writeClaude,
       "claude/settings.4space.json",
       "claude/settings.4space.json.golden",
       kT,
       Oracle::Json,
       {{"/env", claudeEnv}},
       {""}},
      {"claude CRLF",
       writeClaude,
       "claude/settings.crlf.json",
       "claude/settings.crlf.json.golden",
       kT,
       Oracle::Json,
       {{"/env", claudeEnv}},
       {""}},
      {"tuvo",
       writeTuvo,
       "tuvo/tuvocode.jsonc",
       "tuvo/tuvocode.jsonc.golden",
       With("qwen3-coder-plus"),
       Oracle::JsonComments,
       {{"/model", "varnox/qwen3-coder-plus"}, {"/provider/varnox", tuvoProvider}},
       {"-"}},
      {"pi models",
       writePiModels,
       "pi/models.json",
       "pi/models.json.golden",
       With("glm-4.6"),
       Oracle::Json,
       {{"/providers/varnox", piProvider}},
       {""}},
      {"pi settings",
       writePiSettings,
       "pi/settings.json",
       "pi/settings.json.golden",
       With("glm-4.6"),
       Oracle::Json,
       {{"/defaultProvider", "varnox"}, {"/defaultModel", "glm-4.6"}},
       {"-"}},
      {"workbuddy repoints every custom entry",
       writeWorkBuddy,
       "workbuddy/models.json",
       "workbuddy/models.json.golden",
       With("ignored-here"),
       Oracle::Json,
       {{wb + "0/url", "http://127.0.0.1:9999/v1"},
        {wb + "0/apiKey", tok},
        {wb + "2/url", "http://127.0.0.1:9999/v1"},
        {wb + "2/apiKey", tok}},
       {"-"}},
      {"workbuddy appends its own entry",
       writeWorkBuddy,
       "workbuddy/models.others.json",
       "workbuddy/models.others.json.golden",
       With("deepseek-chat"),
       Oracle::Json,
       {{wb + "2",
         {{"id", "custom:varnox"},
          {"name", "Varnox"},
          {"url", "http://127.0.0.1:9999/v1"},
          {"apiKey", tok},
          {"trustLevel", "custom"},
          {"tags", {"custom"}},
          {"model", "deepseek-chat"}}}},
       {"-"}},
      {"zcode",
       writeZCode,
       "zcode/provider_config.json",
       "zcode/provider_config.json.golden",
       kT,
       Oracle::Json,
       zchanges,
       {"-"}},
  };
}

TEST(Writers, FixturesMatchGoldenAndOracle) {
  testutil::ScopedEnv env;
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", Testdata("zcode/zcode-builtin.json"));
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string in = ReadAll(Testdata(c.fixture));
    ASSERT_FALSE(in.empty()) << c.fixture;
    auto out = c.write(in, c.target);
    ASSERT_TRUE(out) << out.error().message();
    ExpectGolden(c.golden, *out);

    Parsed want = Parse(c.oracle, in);
    for (const auto& [ptr, v] : c.changes) want[Parsed::json_pointer(ptr)] = v;
    EXPECT_EQ(Parse(c.oracle, *out), want) << *out;

    if (c.oracle == Oracle::Toml || c.oracle == Oracle::Yaml) {
      auto removed = RemovedLines(tomlSplit(in), tomlSplit(*out));
      for (const auto& r : removed)
        EXPECT_NE(std::find(c.removed.begin(), c.removed.end(), r), c.removed.end()) << "line lost: " << r;
    } else if (c.removed.front() != "-") {
      EXPECT_EQ(ReplacedMiddle(in, *out), c.removed.front());
    }
  }
}

// A second run over a writer's own output: stable for the writers whose second apply writes
// nothing; kimi, pi models and tuvo change once more (see Manager tests) and then settle.
TEST(Writers, SecondRunSettles) {
  testutil::ScopedEnv env;
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", Testdata("zcode/zcode-builtin.json"));
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto once = c.write(ReadAll(Testdata(c.fixture)), c.target);
    ASSERT_TRUE(once);
    auto twice = c.write(*once, c.target);
    ASSERT_TRUE(twice);
    auto thrice = c.write(*twice, c.target);
    ASSERT_TRUE(thrice);
    EXPECT_EQ(*thrice, *twice);
    std::string id = c.fixture.substr(0, c.fixture.find('/'));
    bool settlesLate = id == "kimi" || id == "tuvo" || (id == "pi" && c.fixture.find("models") != std::string::npos);
    if (!settlesLate) EXPECT_EQ(*twice, *once);
  }
}

TEST(Writers, FreshFiles) {
  testutil::ScopedEnv env;
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", "/nonexistent/zcode-builtin.json");
  Target t{"http://127.0.0.1:9999/", "T", "gpt-5"};
  struct Case {
    const char* name;
    Writer write;
    Current cur;
    std::string want;
  } cases[] = {
      {"codex", writeCodex, std::nullopt,
       "model_provider = \"varnox\"\n\nmodel = \"gpt-5\"\n[model_providers.varnox]\nname = \"Varnox\"\n"
       "base_url = \"http://127.0.0.1:9999/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"T\"\n"},
      {"kimi", writeKimi, std::nullopt,
       "default_provider = \"varnox\"\ndefault_model = \"varnox/gpt-5\"\n\n[providers.varnox]\ntype = \"openai\"\n"
       "api_key = \"T\"\nbase_url = \"http://127.0.0.1:9999/v1\"\n\n[models.\"varnox/gpt-5\"]\nprovider = \"varnox\"\n"
       "model = \"gpt-5\"\nmax_context_size = 131072\ncapabilities = [\"tool_use\"]\ndisplay_name = \"Varnox\"\n"},
      {"minimax", writeMiniMax, std::nullopt,
       "custom_provider:\n  varnox:\n    name: \"Varnox\"\n    kind: custom\n    enabled: true\n    api: "
       "anthropic-messages\n"
       "    options:\n      authMode: api-key\n      baseURL: \"http://127.0.0.1:9999/v1\"\n      apiKey: \"T\"\n"
       "defaultModel: \"custom_provider:varnox/gpt-5\"\n"},
      {"claude on white space", writeClaude, std::string(" \n\t"),
       "{\n\"env\": {\n  \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9999\",\n  \"ANTHROPIC_AUTH_TOKEN\": \"T\"\n}}"},
      {"tuvo", writeTuvo, std::nullopt,
       "{\n  \"model\": \"varnox/gpt-5\",\n  \"provider\": {\n    \"varnox\": {\n      \"models\": {\n        "
       "\"gpt-5\": {}\n"
       "      },\n      \"npm\": \"@ai-sdk/openai-compatible\",\n      \"options\": {\n        \"apiKey\": \"T\",\n"
       "        \"baseURL\": \"http://127.0.0.1:9999/v1\"\n      }\n    }\n  }\n}"},
      {"pi models", writePiModels, std::nullopt,
       "{\n  \"providers\": {\n    \"varnox\": {\n      \"api\": \"openai-completions\",\n      \"apiKey\": \"T\",\n"
       "      \"baseUrl\": \"http://127.0.0.1:9999/v1\",\n      \"models\": [\n        {\n          \"id\": "
       "\"gpt-5\",\n"
       "          \"name\": \"gpt-5\"\n        }\n      ]\n    }\n  }\n}"},
      {"pi settings", writePiSettings, std::nullopt,
       "{\n\"defaultProvider\": \"varnox\",\n\"defaultModel\": \"gpt-5\"}"},
      {"workbuddy replaces another shape", writeWorkBuddy, std::string("[1, 2]\n"),
       "{\n  \"models\": [\n    {\n      \"id\": \"custom:varnox\",\n      \"name\": \"Varnox\",\n"
       "      \"url\": \"http://127.0.0.1:9999/v1\",\n      \"apiKey\": \"T\",\n      \"trustLevel\": \"custom\",\n"
       "      \"tags\": [\n        \"custom\"\n      ],\n      \"model\": \"gpt-5\"\n    }\n  ]\n}"},
      {"workbuddy adds models", writeWorkBuddy, std::string("  {\"v\": 1}  \n"),
       "{\"v\": 1,\n\"models\": [{\n  \"id\": \"custom:varnox\",\n  \"name\": \"Varnox\",\n"
       "  \"url\": \"http://127.0.0.1:9999/v1\",\n  \"apiKey\": \"T\",\n  \"trustLevel\": \"custom\",\n"
       "  \"tags\": [\n    \"custom\"\n  ],\n  \"model\": \"gpt-5\"\n}]}"},
      {"zcode", writeZCode, std::nullopt,
       "{\n  \"config\": {\n    \"modelConfigRules\": {\n      \"manualProviderModelRules\": [],\n"
       "      \"providerModelRules\": []\n    },\n    \"providerConfigRules\": {\n      \"providerRules\": [\n        "
       "{\n"
       "          \"config\": {\n            \"access\": {\n              \"apiKey\": \"T\",\n              \"type\": "
       "\"api-key\"\n"
       "            },\n            \"api\": {\n              \"baseUrl\": \"http://127.0.0.1:9999/v1\",\n"
       "              \"type\": \"openai-chat-completions\"\n            },\n            \"group\": "
       "\"standard-personal\",\n"
       "            \"modelOrder\": [\n              \"gpt-5\"\n            ],\n            \"personalModelIds\": [\n"
       "              \"gpt-5\"\n            ]\n          },\n          \"providerId\": \"varnox\",\n"
       "          \"providerName\": \"Varnox\"\n        }\n      ]\n    },\n    \"providerOrder\": [\n      "
       "\"varnox\"\n"
       "    ]\n  },\n  \"schemaVersion\": 1\n}"},
  };
  for (const auto& c : cases) {
    auto got = c.write(c.cur, t);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Writers, Edges) {
  testutil::ScopedEnv env;
  Target t{"http://127.0.0.1:9999", "T", ""};
  // codex without a model leaves the model line; kimi keeps one table per model.
  auto codex = writeCodex(std::string("model = \"o3\"\n"), t);
  ASSERT_TRUE(codex);
  EXPECT_NE(codex->find("model = \"o3\"\n"), std::string::npos);
  auto k1 = writeKimi(std::nullopt, {t.BaseURL, "T", "a"});
  auto k2 = writeKimi(*k1, {t.BaseURL, "T", "b.1"});
  ASSERT_TRUE(k2);
  EXPECT_NE(k2->find("[models.\"varnox/a\"]"), std::string::npos);
  EXPECT_NE(k2->find("[models.\"varnox/b.1\"]"), std::string::npos);
  EXPECT_NE(k2->find("default_model = \"varnox/b.1\"\n"), std::string::npos);

  struct Fail {
    const char* name;
    Writer write;
    std::string cur;
    std::string model;
    std::string wantPrefix;
  } fails[] = {
      {"minimax with nothing to point at", writeMiniMax, "ui:\n  theme: dark\n", "",
       "agentconf: MiniMax 配置里既没有 defaultModel，托管段也没有模型 —— 不知道该把模型指向哪"},
      {"minimax model outside the managed table", writeMiniMax,
       "provider:\n  minimax:\n    models:\n      A:\n        x: 1\n      B:\n        x: 2\n", "C",
       "agentconf: 托管段模型表里没有 \"C\"（可选：A / B）"},
      {"minimax four-space file", writeMiniMax, "provider:\n    minimax:\n        models: {}\n", "m", "agentconf: "},
      {"minimax inline mapping on the path", writeMiniMax, "custom_provider: {other: 1}\n", "m", "agentconf: "},
      {"tuvo comment", writeTuvo, ReadAll(Testdata("tuvo/tuvocode.comment.jsonc")), "m",
       "这份 tuvocode.jsonc 不是严格 JSON（可能含注释或尾逗号），Varnox 不改它：agentconf: JSON 键必须是字符串"},
      {"zcode without rules", writeZCode, "{\"config\": {\"providerConfigRules\": {\"providerRules\": []}}}", "",
       "agentconf: zcode 配置里一条 provider 规则都没有（config.providerConfigRules.providerRules）—— "
       "不知道该把出口指向哪，拒绝改"},
      {"zcode rules missing", writeZCode, "{\"config\": {}}", "",
       "agentconf: 配置里没有 config.providerConfigRules.providerRules"},
      {"zcode rule without any type", writeZCode,
       "{\"config\": {\"providerConfigRules\": {\"providerRules\": [{\"config\": {}}]}}}", "",
       "agentconf: zcode provider 既没有 templateId 也没有 api.type —— 不知道它的 wire 形态，拒绝猜"},
      {"zcode unknown wire", writeZCode,
       "{\"config\": {\"providerConfigRules\": {\"providerRules\": [{\"config\": {\"api\": {\"type\": \"grpc\"}}}]}}}",
       "", "agentconf: zcode 的 wire 形态 \"grpc\" 未知 —— 拒绝猜（baseUrl 怎么拼取决于它）"},
  };
  for (const auto& f : fails) {
    auto got = f.write(f.cur, {t.BaseURL, "T", f.model});
    ASSERT_FALSE(got) << f.name;
    EXPECT_TRUE(got.error().message().starts_with(f.wantPrefix)) << f.name << ": " << got.error().message();
  }

  // minimax: a light model without "/" stays; an empty inline mapping becomes a block.
  std::string mm = "custom_provider: {}\ndefaultModel: p/M\ndefaultLightModel: L\n";
  auto m = writeMiniMax(mm, t);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(m->find("defaultLightModel: L\n"), std::string::npos);
  EXPECT_TRUE(m->starts_with("custom_provider:\n  varnox:\n")) << *m;
  EXPECT_NE(m->find("defaultModel: \"custom_provider:varnox/M\""), std::string::npos);

  // zcode: the template file unreadable, the built-in table decides.
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", "  /nonexistent/file.json ");
  EXPECT_EQ(zcodeTemplateFile(), "/nonexistent/file.json");
  auto table = zcodeTemplateWireTypes();
  EXPECT_EQ(table.size(), 20u);
  EXPECT_EQ(table.at("xai"), "openai-responses");
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", Testdata("zcode/zcode-builtin.json"));
  table = zcodeTemplateWireTypes();
  EXPECT_EQ(table.size(), 21u);
  EXPECT_EQ(table.at("team-openai-gateway"), "openai-responses");
  env.Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", std::nullopt);
  EXPECT_EQ(zcodeTemplateFile(), "/Applications/ZCode.app/Contents/Resources/config/provider/zcode-builtin.json");
}

}  // namespace
}  // namespace varnox::agentconf
