#include "gateway/providers.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/config_files.h"
#include "gateway/json_value.h"
#include "gateway/mask_rules.h"
#include "gateway/upstreams.h"

namespace varnox::gateway {

namespace {

using nlohmann::json;

bool validID(std::string_view id) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,31}$", MaskPatternOptions());
  return RE2::FullMatch(id, re);
}

Result<Provider> decodeProvider(const json& e) {
  if (!e.is_object()) return Fail("provider entry is not an object");
  Provider p;
  struct F {
    const char* name;
    std::string* field;
  };
  for (F f : {F{"id", &p.id}, F{"name", &p.name}, F{"family", &p.family}, F{"base_url", &p.base_url},
              F{"anthropic_url", &p.anthropic_url}, F{"api_key", &p.api_key}, F{"model", &p.model}}) {
    auto it = e.find(f.name);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Sprintf("%s has the wrong type", f.name));
    *f.field = it->get<std::string>();
  }
  return p;
}

// The store as it is on disk, without taking the lock.
Result<std::vector<Provider>> loadProviders() {
  int err = 0;
  bool openFailed = false;
  auto read = readSealedFile(providersPath(), &err, &openFailed);
  if (!read) {
    if (openFailed) return Fail(Errorf("gateway: providers.json 解密失败: %w", read.error()));
    if (err == ENOENT) return std::vector<Provider>{};
    return Fail(Errorf("gateway: 读 providers.json 失败: %w", read.error()));
  }
  json j = json::parse(read->text, nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("gateway: providers.json 解析失败: %s", "invalid JSON"));
  std::vector<Provider> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(Errorf("gateway: providers.json 解析失败: %s", "not an object"));
  auto list = j.find("providers");
  if (list == j.end() || list->is_null()) return out;
  if (!list->is_array()) return Fail(Errorf("gateway: providers.json 解析失败: %s", "providers is not a list"));
  for (const auto& e : *list) {
    auto p = decodeProvider(e);
    if (!p) return Fail(Errorf("gateway: providers.json 解析失败: %w", p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Status checkFamily(std::string_view family) {
  if (!isFamily(family)) return Fail(Errorf("gateway: family 必须是 openai/anthropic/default: %q", family));
  return Ok();
}

}  // namespace

bool Provider::ServesFamily(std::string_view f) const {
  if (!base_url.empty() && f == family) return true;
  return f == "anthropic" && !anthropic_url.empty();
}

std::string Provider::URLForFamily(std::string_view f) const {
  if (f == "anthropic" && !anthropic_url.empty()) return anthropic_url;
  return base_url;
}

Json ProviderJson(const Provider& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["family"] = p.family;
  o["base_url"] = p.base_url;
  if (!p.anthropic_url.empty()) o["anthropic_url"] = p.anthropic_url;
  if (!p.api_key.empty()) o["api_key"] = p.api_key;
  if (!p.model.empty()) o["model"] = p.model;
  return o;
}

std::string providersPath() { return gatewayFile("providers.json"); }

std::vector<Provider> Presets() {
  return {
      {"deepseek", "DeepSeek", "openai", "https://api.deepseek.com", "https://api.deepseek.com/anthropic", "",
       "deepseek-flash"},
      {"kimi", "Kimi（Moonshot）", "openai", "https://api.moonshot.cn", "https://api.moonshot.cn/anthropic", "",
       "kimi-k2-0905-preview"},
      {"glm", "智谱 GLM", "openai", "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/anthropic",
       "", "glm-4.6"},
      {"minimax", "MiniMax", "openai", "https://api.minimax.chat/v1", "https://api.minimax.chat/anthropic", "",
       "MiniMax-M2"},
      {"siliconflow", "SiliconFlow", "openai", "https://api.siliconflow.cn/v1", "", "", ""},
      {"openrouter", "OpenRouter", "openai", "https://openrouter.ai/api", "", "", ""},
      {"openai", "OpenAI 官方", "openai", std::string(kOpenAIBaseURL), "", "", ""},
      {"anthropic", "Anthropic 官方", "anthropic", std::string(kAnthropicBaseURL), "", "", ""},
  };
}

Result<std::vector<Provider>> LoadProviders() { return loadProviders(); }

Status SaveProviders(const std::vector<Provider>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(ProviderJson(p));
  Json store = Json::object();
  store["providers"] = std::move(arr);
  return writeSealedFile(providersPath(), JsonRecord(store), "gateway: providers 加密失败: %w");
}

Status validateProvider(const Provider& p) {
  if (!validID(p.id)) return Fail(Errorf("gateway: 供应商 id 非法（小写字母/数字/中划线，≤32）: %q", p.id));
  if (TrimSpace(p.name).empty()) return Fail("gateway: 供应商名称不能为空");
  if (auto st = checkFamily(p.family); !st) return st;
  if (!upstreamHostOK(p.base_url))
    return Fail(Sprintf("gateway: base_url 不在上游白名单（https + 已知厂商域名；自建请加 allowed-hosts.txt）: %s",
                        p.base_url));
  if (!p.anthropic_url.empty() && !upstreamHostOK(p.anthropic_url))
    return Fail(Sprintf("gateway: anthropic_url 不在上游白名单: %s", p.anthropic_url));
  return Ok();
}

Status AddProvider(const Provider& p) {
  if (auto st = validateProvider(p); !st) return st;
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto list = loadProviders();
  if (!list) return Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Provider& q) { return q.id == p.id; });
  if (it != list->end()) {
    *it = p;
  } else {
    list->push_back(p);
    std::stable_sort(list->begin(), list->end(), [](const Provider& a, const Provider& b) { return a.id < b.id; });
  }
  return SaveProviders(*list);
}

Status RemoveProvider(std::string_view id) {
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto list = loadProviders();
  if (!list) return Fail(list.error());
  size_t before = list->size();
  std::erase_if(*list, [&](const Provider& p) { return p.id == id; });
  if (list->size() == before) return Fail(Sprintf("gateway: 供应商不存在: %s", id));
  // Read the upstream settings before writing anything: a file that does not decode fails
  // the command instead of being replaced.
  auto up = LoadUpstreamsStrict();
  if (!up) return Fail(up.error());
  if (auto st = SaveProviders(*list); !st) return st;
  size_t removed = std::erase_if(up->provider, [&](const auto& kv) { return kv.second == id; });
  if (removed == 0) return Ok();
  return SaveUpstreams(*up);
}

std::optional<Provider> FindProvider(std::string_view id) {
  auto list = loadProviders();
  if (!list) return std::nullopt;
  for (const auto& p : *list)
    if (p.id == id) return p;
  return std::nullopt;
}

Result<Provider> UseProvider(std::string_view id, const std::optional<std::string>& model) {
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto p = FindProvider(id);
  if (!p) return Fail(Sprintf("gateway: 供应商不存在: %s（先 provider add / add-preset）", id));
  if (auto st = validateProvider(*p); !st) return Fail(st.error());
  std::string useModel = model ? std::string(TrimSpace(*model)) : p->model;
  auto up = LoadUpstreamsStrict();
  if (!up) return Fail(up.error());
  std::vector<std::string> families;
  if (!p->base_url.empty()) families.push_back(p->family);
  if (!p->anthropic_url.empty() && p->family != "anthropic") families.push_back("anthropic");
  for (const auto& f : families) {
    *up->URL(f) = p->URLForFamily(f);
    *up->Key(f) = p->api_key;
    *up->Model(f) = useModel;
    up->provider[f] = p->id;
  }
  if (auto st = SaveUpstreams(*up); !st) return Fail(st.error());
  return *p;
}

Result<Provider> EditProvider(std::string_view id, const ProviderEdit& edit) {
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto list = loadProviders();
  if (!list) return Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Provider& q) { return q.id == id; });
  if (it == list->end()) return Fail(Sprintf("gateway: 供应商不存在: %s", id));
  Provider p = *it;
  auto apply = [](const std::optional<std::string>& v, std::string& field) {
    if (v) field = std::string(TrimSpace(*v));
  };
  apply(edit.name, p.name);
  apply(edit.family, p.family);
  apply(edit.base_url, p.base_url);
  apply(edit.anthropic_url, p.anthropic_url);
  apply(edit.api_key, p.api_key);
  apply(edit.model, p.model);
  if (auto st = validateProvider(p); !st) return Fail(st.error());
  auto up = LoadUpstreamsStrict();
  if (!up) return Fail(up.error());
  *it = p;
  if (auto st = SaveProviders(*list); !st) return Fail(st.error());

  bool changed = false;
  for (std::string_view f : kFamilies) {
    auto named = up->provider.find(std::string(f));
    if (named != up->provider.end() && named->second == p.id) {
      *up->URL(f) = p.URLForFamily(f);
      *up->Key(f) = p.api_key;
      if (edit.model) *up->Model(f) = p.model;
      changed = true;
    }
    for (auto& t : *up->Fallbacks(f)) {
      if (t.provider != p.id) continue;
      t.base_url = p.URLForFamily(f);
      t.key = p.api_key;
      if (edit.model) t.model = p.model;
      changed = true;
    }
  }
  if (changed)
    if (auto st = SaveUpstreams(*up); !st) return Fail(st.error());
  return p;
}

Status SetFallbacks(std::string_view family, const std::vector<std::string>& ids) {
  if (auto st = checkFamily(family); !st) return st;
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  std::vector<UpstreamTarget> chain;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    auto p = FindProvider(id);
    if (!p) return Fail(Sprintf("gateway: 备选供应商不存在: %s", id));
    if (auto st = validateProvider(*p); !st) return st;
    std::string endpoint = family == "anthropic" ? p->anthropic_url : p->base_url;
    if (endpoint.empty()) return Fail(Sprintf("gateway: 供应商 %s 没有 %s 协议端点，不能进该族备选链", id, family));
    chain.push_back(UpstreamTarget{endpoint, p->api_key, p->model, p->id});
  }
  auto up = LoadUpstreamsStrict();
  if (!up) return Fail(up.error());
  *up->Fallbacks(family) = std::move(chain);
  return SaveUpstreams(*up);
}

ModelRewrite rewriteModelField(std::string_view body, std::string_view contentType, std::string_view model) {
  ModelRewrite unchanged{std::string(body), {}, false};
  if (model.empty() || body.empty()) return unchanged;
  std::string ct = LowerASCII(TrimSpace(contentType.substr(0, contentType.find(';'))));
  if (ct != "application/json" && !ct.ends_with("+json")) return unchanged;
  auto obj = DecodeRawObject(body);
  if (!obj) return unchanged;
  auto it = obj->find("model");
  if (it == obj->end() || it->second.empty() || it->second[0] != '"') return unchanged;
  auto old = ParseJsonDocument(it->second);
  if (!old || !old->isString() || old->text.empty() || old->text == model) return unchanged;
  it->second = JsonString(model);
  return ModelRewrite{EncodeRawObject(*obj), old->text, true};
}

Result<std::vector<std::string>> FetchProviderModels(std::string_view base_url, std::string_view key,
                                                     const TLSClientConfig* tls) {
  if (!upstreamHostOK(base_url))
    return Fail(Sprintf("gateway: base_url 不在上游白名单，拒绝带 key 出站: %s", base_url));
  std::string url(TrimSpace(base_url));
  if (url.ends_with("/")) url.pop_back();
  HTTPSRequest req{.url = url + "/models", .timeout = kModelsTimeout, .max_body = kModelsMaxBody};
  if (!key.empty()) {
    req.headers = {{"Authorization", "Bearer " + std::string(key)},
                   {"x-api-key", std::string(key)},
                   {"anthropic-version", "2023-06-01"}};
  }
  auto resp = HTTPSExchange(req, tls);
  if (!resp) return Fail(Errorf("gateway: 拉取模型失败: %w", resp.error()));
  if (resp->status != 200)
    return Fail(Sprintf("gateway: 上游返回 HTTP %d（key 可能无效或端点不支持 /models）", resp->status));
  auto shapeError = [](std::string_view why) {
    return Fail(Errorf("gateway: 模型列表解析失败（非 OpenAI 兼容形状）: %s", why));
  };
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return shapeError("invalid JSON");
  if (!j.is_object()) return shapeError("not an object");
  std::vector<std::string> ids;
  auto data = j.find("data");
  if (data != j.end() && !data->is_null()) {
    if (!data->is_array()) return shapeError("data is not a list");
    for (const auto& m : *data) {
      if (!m.is_object()) return shapeError("a model is not an object");
      auto id = m.find("id");
      if (id == m.end() || id->is_null()) continue;
      if (!id->is_string()) return shapeError("id is not a string");
      if (!id->get<std::string>().empty()) ids.push_back(id->get<std::string>());
    }
  }
  if (ids.empty()) return Fail("gateway: 上游返回了空模型列表");
  std::sort(ids.begin(), ids.end());
  return ids;
}

Status CheckProviderEgress(const Provider& p) {
  if (upstreamHostOK(p.base_url)) return Ok();
  return Fail(Sprintf("gateway: 供应商 %s 的 base_url 不在上游白名单，拒绝带 key 出站: %s", p.id, p.base_url));
}

}  // namespace varnox::gateway
