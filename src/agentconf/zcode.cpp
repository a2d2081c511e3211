// The ZCode writer: every provider rule's exit pointed at the gateway, the endpoint chosen by
// the rule's wire form, which comes from its template (the built-in table, overlaid by ZCode's
// own template file) or from the rule itself. A rule whose wire form is unknown stops the
// takeover: a guessed form would send requests to the wrong path.
#include <cstdlib>

#include "agentconf/json_edit.h"
#include "agentconf/writers.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::agentconf {
namespace {

constexpr std::string_view kTemplateEnv = "ZCODE_BUILTIN_PROVIDER_CONFIG_FILE";
constexpr std::string_view kTemplateDefault =
    "/Applications/ZCode.app/Contents/Resources/config/provider/zcode-builtin.json";
const JsonPath kRulesPath = {"config", "providerConfigRules", "providerRules"};

const WireTable& builtinWireTypes() {
  static const WireTable table = {
      {"zai-api", "anthropic-messages"},
      {"zai-standard-api", "openai-chat-completions"},
      {"bigmodel-api", "anthropic-messages"},
      {"bigmodel-standard-api", "openai-chat-completions"},
      {"moonshot-kimi", "anthropic-messages"},
      {"minimax", "anthropic-messages"},
      {"deepseek", "anthropic-messages"},
      {"qwen-alibaba-model-studio-cn", "anthropic-messages"},
      {"qwen-alibaba-model-studio-intl", "openai-chat-completions"},
      {"qoril-tuvo", "anthropic-messages"},
      {"openai", "openai-responses"},
      {"anthropic", "anthropic-messages"},
      {"xai", "openai-responses"},
      {"openrouter", "anthropic-messages"},
      {"opencode-go-chat", "openai-chat-completions"},
      {"opencode-go-messages", "anthropic-messages"},
      {"opencode-go-responses", "openai-responses"},
      {"opencode-zen-responses", "openai-responses"},
      {"opencode-zen-messages", "anthropic-messages"},
      {"opencode-zen-chat", "openai-chat-completions"},
  };
  return table;
}

std::string joinPath(const JsonPath& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) out += (i ? "." : "") + p[i];
  return out;
}

JsonPath rulePath(size_t i, const std::vector<std::string>& rest) {
  JsonPath p = kRulesPath;
  p.push_back("#" + std::to_string(i));
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

}  // namespace

std::string zcodeTemplateFile() {
  const char* v = std::getenv(std::string(kTemplateEnv).c_str());
  std::string_view path = TrimSpace(v ? v : "");
  return path.empty() ? std::string(kTemplateDefault) : std::string(path);
}

WireTable zcodeTemplateWireTypes() {
  WireTable table = builtinWireTypes();
  auto text = fsutil::ReadFile(zcodeTemplateFile());
  if (!text) return table;
  auto doc = ParseJson(*text, "agentconf: ");
  if (!doc) return table;
  try {
    const Json* rules = &*doc;
    for (const char* k : {"config", "providerConfigRules", "templateRules"}) {
      if (!rules->is_object() || !rules->contains(k)) return table;
      rules = &(*rules)[k];
    }
    if (!rules->is_array()) return table;
    for (const auto& r : *rules) {
      if (!r.is_object()) continue;
      auto id = r.find("templateId");
      if (id == r.end() || !id->is_string()) continue;
      auto cfg = r.find("config");
      if (cfg == r.end() || !cfg->is_object()) continue;
      auto api = cfg->find("api");
      if (api == cfg->end() || !api->is_object()) continue;
      auto type = api->find("type");
      if (type == api->end() || !type->is_string()) continue;
      std::string tid = id->get<std::string>(), wire = type->get<std::string>();
      if (!tid.empty() && !wire.empty()) table[tid] = wire;
    }
  } catch (const std::exception&) {
    return builtinWireTypes();
  }
  return table;
}

Result<std::string> zcodeRuleWireType(std::string_view doc, size_t i, const WireTable& table) {
  std::string tid = jsonGetStringPath(doc, rulePath(i, {"templateId"}));
  if (!tid.empty()) {
    auto it = table.find(tid);
    if (it == table.end())
      return Fail(Sprintf(
          "agentconf: zcode provider 模板 %q 的 wire 形态查不到 —— 拒绝猜（猜错=请求路径不对=接管不成立）", tid));
    return it->second;
  }
  std::string own = jsonGetStringPath(doc, rulePath(i, {"config", "api", "type"}));
  if (!own.empty()) return own;
  return Fail("agentconf: zcode provider 既没有 templateId 也没有 api.type —— 不知道它的 wire 形态，拒绝猜");
}

Result<std::string> zcodeGatewayBase(std::string_view wire, const Target& t) {
  if (wire == "anthropic-messages") return gatewayBase(t);
  if (wire == "openai-chat-completions" || wire == "openai-responses") return gatewayBase(t) + "/v1";
  return Fail(Sprintf("agentconf: zcode 的 wire 形态 %q 未知 —— 拒绝猜（baseUrl 怎么拼取决于它）", std::string(wire)));
}

std::string zcodeFreshConfig(const Target& t) {
  std::string m(TrimSpace(t.Model));
  if (m.empty()) m = "varnox-model";
  Json rule = {
      {"config",
       {{"access", {{"apiKey", t.Token}, {"type", "api-key"}}},
        {"api", {{"baseUrl", gatewayBase(t) + "/v1"}, {"type", "openai-chat-completions"}}},
        {"group", "standard-personal"},
        {"modelOrder", Json::array({m})},
        {"personalModelIds", Json::array({m})}}},
      {"providerId", "varnox"},
      {"providerName", "Varnox"},
  };
  Json doc = {
      {"config",
       {{"modelConfigRules", {{"manualProviderModelRules", Json::array()}, {"providerModelRules", Json::array()}}},
        {"providerConfigRules", {{"providerRules", Json::array({rule})}}},
        {"providerOrder", Json::array({"varnox"})}}},
      {"schemaVersion", 1},
  };
  return WriteJson(doc, {.indent = true, .html_escape = true, .sort_keys = true});
}

Result<std::string> writeZCode(const Current& cur, const Target& t) {
  if (!cur || TrimSpace(*cur).empty()) return zcodeFreshConfig(t);
  WireTable table = zcodeTemplateWireTypes();
  std::string doc = *cur;
  auto rules = jsonArrayAt(doc, kRulesPath);
  if (!rules) return Fail(rules.error());
  if (rules->empty())
    return Fail(Sprintf("agentconf: zcode 配置里一条 provider 规则都没有（%s）—— 不知道该把出口指向哪，拒绝改",
                        joinPath(kRulesPath)));
  for (size_t i = 0; i < rules->size(); ++i) {
    auto wire = zcodeRuleWireType(doc, i, table);
    if (!wire) return Fail(wire.error());
    auto endpoint = zcodeGatewayBase(*wire, t);
    if (!endpoint) return Fail(endpoint.error());
    const std::pair<std::vector<std::string>, std::string> sets[] = {
        {{"config", "access", "type"}, "api-key"},
        {{"config", "access", "apiKey"}, t.Token},
        {{"config", "api", "type"}, *wire},
        {{"config", "api", "baseUrl"}, *endpoint},
    };
    for (const auto& [keys, value] : sets) {
      auto next = jsonSetPath(doc, rulePath(i, keys), value);
      if (!next) return Fail(next.error());
      doc = std::move(*next);
    }
  }
  return doc;
}

}  // namespace varnox::agentconf
