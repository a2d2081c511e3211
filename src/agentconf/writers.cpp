#include "agentconf/writers.h"

#include <algorithm>

#include "agentconf/json_edit.h"
#include "agentconf/yaml_edit.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::agentconf {
namespace {

constexpr std::string_view kDefaultModel = "varnox-model";

std::string openAIEndpoint(const Target& t) { return gatewayBase(t) + "/v1"; }
std::string anthropicEndpoint(const Target& t) { return gatewayBase(t); }
std::string modelOf(const Target& t) { return std::string(TrimSpace(t.Model)); }
std::string modelOrDefault(const Target& t) {
  std::string m = modelOf(t);
  return m.empty() ? std::string(kDefaultModel) : m;
}
bool blank(const Current& cur) { return !cur || TrimSpace(*cur).empty(); }

// Fresh documents: two spaces, no final line feed, <>& escaped; objects here are built with
// their keys already in sorted order.
std::string encode(const Json& v) { return WriteJson(v); }

// The part after the last "/" when at least one character follows it.
std::string afterLastSlash(const std::string& s) {
  size_t slash = s.rfind('/');
  if (slash == std::string::npos || slash + 1 >= s.size()) return "";
  return s.substr(slash + 1);
}

}  // namespace

std::string gatewayBase(const Target& t) {
  std::string_view b = TrimSpace(t.BaseURL);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

Result<std::string> writeCodex(const Current& cur, const Target& t) {
  Lines lines = tomlSplit(cur.value_or(""));
  lines = tomlSetTopLevel(std::move(lines), "model_provider", "varnox");
  lines = tomlSetTable(std::move(lines), "model_providers", "varnox",
                       {{"name", "Varnox", false},
                        {"base_url", openAIEndpoint(t), false},
                        {"wire_api", "responses", false},
                        {"experimental_bearer_token", t.Token, false}});
  if (std::string m = modelOf(t); !m.empty()) lines = tomlSetTopLevel(std::move(lines), "model", m);
  return tomlJoin(lines);
}

Result<std::string> writeKimi(const Current& cur, const Target& t) {
  std::string m = modelOrDefault(t);
  Lines lines = tomlSplit(cur.value_or(""));
  lines = tomlSetTopLevel(std::move(lines), "default_provider", "varnox");
  lines = tomlSetTopLevel(std::move(lines), "default_model", "varnox/" + m);
  lines =
      tomlSetTable(std::move(lines), "providers", "varnox",
                   {{"type", "openai", false}, {"api_key", t.Token, false}, {"base_url", openAIEndpoint(t), false}});
  lines = tomlSetTable(std::move(lines), "models", "varnox/" + m,
                       {{"provider", "varnox", false},
                        {"model", m, false},
                        {"max_context_size", "131072", true},
                        {"capabilities", "[\"tool_use\"]", true},
                        {"display_name", "Varnox", false}});
  return tomlJoin(lines);
}

std::string miniMaxModelID(const Lines& lines) {
  std::string dm = yamlGetScalar(lines, {"defaultModel"});
  if (std::string after = afterLastSlash(dm); !after.empty()) return after;
  if (!dm.empty() && dm.find('/') == std::string::npos) return dm;
  return yamlFirstKeyUnder(lines, {"provider", "minimax", "models"});
}

std::string miniMaxLightModel(const Lines& lines) {
  return afterLastSlash(yamlGetScalar(lines, {"defaultLightModel"}));
}

Result<std::string> writeMiniMax(const Current& cur, const Target& t) {
  Lines lines = yamlSplit(cur.value_or(""));
  if (auto ok = yamlCheckIndent(lines); !ok) return Fail(ok.error());
  std::string m = modelOf(t);
  if (m.empty()) m = miniMaxModelID(lines);
  if (m.empty()) return Fail("agentconf: MiniMax 配置里既没有 defaultModel，托管段也没有模型 —— 不知道该把模型指向哪");
  auto managed = yamlKeysUnder(lines, {"provider", "minimax", "models"});
  if (!managed.empty() && std::find(managed.begin(), managed.end(), m) == managed.end()) {
    std::string joined;
    for (size_t i = 0; i < managed.size(); ++i) joined += (i ? " / " : "") + managed[i];
    return Fail(Sprintf("agentconf: 托管段模型表里没有 %q（可选：%s）", m, joined));
  }
  auto opened = yamlOpenPath(std::move(lines), {"custom_provider", "varnox", "options"});
  if (!opened) return Fail(opened.error());
  lines = yamlEnsurePath(std::move(*opened), {"custom_provider", "varnox"});
  struct Set {
    YamlPath key;
    std::string value;
    bool quote;
  };
  const Set sets[] = {
      {{"name"}, "Varnox", true},
      {{"kind"}, "custom", false},
      {{"enabled"}, "true", false},
      {{"api"}, "anthropic-messages", false},
      {{"options", "authMode"}, "api-key", false},
      {{"options", "baseURL"}, openAIEndpoint(t), true},
      {{"options", "apiKey"}, t.Token, true},
  };
  for (const auto& s : sets) {
    YamlPath path{"custom_provider", "varnox"};
    path.insert(path.end(), s.key.begin(), s.key.end());
    size_t n = lines.size();
    lines = yamlSetRecQ(std::move(lines), 0, n, path, s.value, 0, s.quote);
  }
  lines = yamlCopyBlock(std::move(lines), {"provider", "minimax", "models"}, {"custom_provider", "varnox", "models"});
  size_t n = lines.size();
  lines = yamlSetRecQ(std::move(lines), 0, n, {"defaultModel"}, "custom_provider:varnox/" + m, 0, true);
  if (std::string light = miniMaxLightModel(lines); !light.empty()) {
    n = lines.size();
    lines = yamlSetRecQ(std::move(lines), 0, n, {"defaultLightModel"}, "custom_provider:varnox/" + light, 0, true);
  }
  return tomlJoin(lines);
}

Result<std::string> writeClaude(const Current& cur, const Target& t) {
  std::string doc = blank(cur) ? "{}" : *cur;
  auto a = jsonSetPath(doc, {"env", "ANTHROPIC_BASE_URL"}, anthropicEndpoint(t));
  if (!a) return a;
  return jsonSetPath(*a, {"env", "ANTHROPIC_AUTH_TOKEN"}, t.Token);
}

Result<std::string> writeTuvo(const Current& cur, const Target& t) {
  std::string m = modelOrDefault(t);
  Json provider = Json::object();
  provider["models"] = Json::object({{m, Json::object()}});
  provider["npm"] = "@ai-sdk/openai-compatible";
  provider["options"] = Json::object({{"apiKey", t.Token}, {"baseURL", openAIEndpoint(t)}});
  if (blank(cur)) {
    Json doc = Json::object();
    doc["model"] = "varnox/" + m;
    doc["provider"] = Json::object({{"varnox", provider}});
    return encode(doc);
  }
  auto set = jsonSetPathRaw(*cur, {"provider", "varnox"}, encode(provider));
  if (!set)
    return Fail(Errorf("这份 tuvocode.jsonc 不是严格 JSON（可能含注释或尾逗号），Varnox 不改它：%w", set.error()));
  return jsonSetPath(*set, {"model"}, "varnox/" + m);
}

Result<std::string> writePiModels(const Current& cur, const Target& t) {
  std::string m = modelOrDefault(t);
  Json provider = Json::object();
  provider["api"] = "openai-completions";
  provider["apiKey"] = t.Token;
  provider["baseUrl"] = openAIEndpoint(t);
  Json model = Json::object();
  model["id"] = m;
  model["name"] = m;
  provider["models"] = Json::array({model});
  if (blank(cur)) return encode(Json::object({{"providers", Json::object({{"varnox", provider}})}}));
  return jsonSetPathRaw(*cur, {"providers", "varnox"}, encode(provider));
}

Result<std::string> writePiSettings(const Current& cur, const Target& t) {
  std::string doc = blank(cur) ? "{}" : *cur;
  auto a = jsonSetPath(doc, {"defaultProvider"}, "varnox");
  if (!a) return a;
  return jsonSetPath(*a, {"defaultModel"}, modelOrDefault(t));
}

std::string workBuddyModel(const Target& t) { return modelOrDefault(t); }

namespace {

// The model entry takeover adds to WorkBuddy's models, fields in this order.
Json wbModelEntry(const Target& t) {
  Json e = Json::object();
  e["id"] = "custom:varnox";
  e["name"] = "Varnox";
  e["url"] = openAIEndpoint(t);
  e["apiKey"] = t.Token;
  e["trustLevel"] = "custom";
  e["tags"] = Json::array({"custom"});
  e["model"] = workBuddyModel(t);
  return e;
}

}  // namespace

std::string workBuddyModelJSON(const Target& t) { return encode(wbModelEntry(t)); }

std::string workBuddyFresh(const Target& t) {
  Json doc = Json::object();
  doc["models"] = Json::array({wbModelEntry(t)});
  return encode(doc);
}

Result<std::string> writeWorkBuddy(const Current& cur, const Target& t) {
  std::string doc(TrimSpace(cur.value_or("")));
  if (doc.empty() || doc.front() != '{') return workBuddyFresh(t);
  auto models = jsonArrayAt(doc, {"models"});
  if (!models) return jsonAppendArrayElement(doc, "models", workBuddyModelJSON(t));
  int repointed = 0;
  for (size_t i = 0; i < models->size(); ++i) {
    std::string idx = "#" + std::to_string(i);
    std::string id = jsonGetStringPath(doc, {"models", idx, "id"});
    if (!id.starts_with("custom:") && !id.starts_with("custom-local:")) continue;
    auto u = jsonSetPath(doc, {"models", idx, "url"}, openAIEndpoint(t));
    if (!u) return u;
    auto k = jsonSetPath(*u, {"models", idx, "apiKey"}, t.Token);
    if (!k) return k;
    doc = std::move(*k);
    ++repointed;
  }
  if (repointed > 0) return doc;
  return jsonAppendArrayElement(doc, "models", workBuddyModelJSON(t));
}

}  // namespace varnox::agentconf
