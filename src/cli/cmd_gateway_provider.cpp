// `gateway provider list|presets|add|add-preset|use|edit|remove|models|test|test-all`: the
// library of model providers, the provider and fallback chain each protocol family uses, and
// probes of the providers' model-list endpoints. Storage, validation and the allowlist are the
// gateway's; this reads the words, calls those services in order and prints.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "gateway/https_client.h"
#include "gateway/providers.h"
#include "gateway/upstreams.h"

namespace varnox::cli {

namespace {

using gateway::Provider;

constexpr std::chrono::seconds kProbeTimeout{10};

bool hasWord(const Words& w, std::string_view word) { return std::find(w.begin(), w.end(), word) != w.end(); }

// The word after the first occurrence of flag that has a word after it.
std::optional<std::string> flagValue(const Words& w, std::string_view flag) {
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == flag) return w[i + 1];
  return std::nullopt;
}

// A first word that is absent or looks like a flag ("--x").
bool missingFirst(const Words& w) { return w.size() < 2 || (w[1].size() >= 2 && w[1].starts_with("--")); }

// "--key -" reads the key from standard input (first line, trimmed), so it need not stand in
// argv or shell history.
std::optional<std::string> keyValue(const Words& w) {
  auto v = flagValue(w, "--key");
  if (!v || *v != "-") return v;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, stdin)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  return std::string(TrimSpace(line));
}

std::string keyMask(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 8) return "…";
  return std::string(key.substr(0, 3)) + "…" + std::string(key.substr(key.size() - 4));
}

std::string orDefault(const std::string& v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

std::string modelsURL(std::string_view base) {
  std::string url(TrimSpace(base));
  if (url.ends_with("/")) url.pop_back();
  return url + "/models";
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void printJson(const Json& j) {
  std::string s = JsonRecord(j) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
}

Status list(const Words& w) {
  auto providers = gateway::LoadProviders();
  if (!providers) return Fail(providers.error());
  gateway::Upstreams up = gateway::LoadUpstreams();
  auto active = [&](const Provider& p) {
    for (const auto& [fam, id] : up.provider)
      if (id == p.id) return true;
    return false;
  };
  if (hasWord(w, "--json")) {
    Json out = Json::object();
    if (up.provider.empty()) {
      out["active"] = nullptr;
    } else {
      Json a = Json::object();
      for (const auto& [k, v] : up.provider) a[k] = v;
      out["active"] = std::move(a);
    }
    Json fallbacks = Json::object(), models = Json::object(), urls = Json::object();
    for (std::string_view f : {"anthropic", "default", "openai"}) {
      Json chain = Json::array();
      for (const auto& t : *up.Fallbacks(f)) {
        Json e = Json::object();
        e["base_url"] = t.base_url;
        e["has_key"] = !t.key.empty();
        e["key_mask"] = keyMask(t.key);
        e["model"] = t.model;
        e["provider"] = t.provider;
        chain.push_back(std::move(e));
      }
      fallbacks[std::string(f)] = std::move(chain);
      models[std::string(f)] = *up.Model(f);
      urls[std::string(f)] = *up.URL(f);
    }
    out["fallbacks"] = std::move(fallbacks);
    out["family_model"] = std::move(models);
    out["family_upstream"] = std::move(urls);
    Json plist = Json::array();
    for (const auto& p : *providers) {
      Json e = Json::object();
      e["id"] = p.id;
      e["name"] = p.name;
      e["family"] = p.family;
      e["base_url"] = p.base_url;
      if (!p.anthropic_url.empty()) e["anthropic_url"] = p.anthropic_url;
      if (!p.model.empty()) e["model"] = p.model;
      e["has_key"] = !p.api_key.empty();
      if (!p.api_key.empty()) e["key_mask"] = keyMask(p.api_key);
      e["active"] = active(p);
      plist.push_back(std::move(e));
    }
    out["providers"] = std::move(plist);
    printJson(out);
    return Ok();
  }
  if (providers->empty()) {
    Fprintf(stdout,
            "（供应商库为空）用 varnox gateway provider presets 看预设，provider add-preset <id> --key <key> 添加\n");
    return Ok();
  }
  for (const auto& p : *providers) {
    Fprintf(stdout, "%s%-12s %-18s family=%-9s model=%-24s key=%s%s\n    %s\n", active(p) ? "▶ " : "  ", p.id, p.name,
            p.family, orDefault(p.model, "（不改写）"), keyMask(p.api_key),
            p.anthropic_url.empty() ? "" : "  [双协议 openai+anthropic]", p.base_url);
  }
  Fprintf(stdout, "\n▶ = 正在使用。切换：varnox gateway provider use <id>（已接管 Agent 无需改配置，即时生效）\n");
  return Ok();
}

Status presets(const Words& w) {
  auto all = gateway::Presets();
  if (hasWord(w, "--json")) {
    Json arr = Json::array();
    for (const auto& p : all) arr.push_back(gateway::ProviderJson(p));
    printJson(arr);
    return Ok();
  }
  Fprintf(stdout, "内置预设（添加：varnox gateway provider add-preset <id> --key <你的key>）：\n");
  for (const auto& p : all)
    Fprintf(stdout, "  %-12s %-18s family=%-9s 默认模型=%-24s %s\n", p.id, p.name, p.family,
            orDefault(p.model, "（自选）"), p.base_url);
  return Ok();
}

Status add(const Words& w) {
  auto id = flagValue(w, "--id");
  if (!id) return Fail("provider add: 缺 --id");
  auto base = flagValue(w, "--base-url");
  if (!base) return Fail("provider add: 缺 --base-url");
  Provider p;
  p.id = *id;
  p.base_url = *base;
  p.name = flagValue(w, "--name").value_or(*id);
  p.family = flagValue(w, "--family").value_or("openai");
  p.anthropic_url = flagValue(w, "--anthropic-url").value_or("");
  p.api_key = keyValue(w).value_or("");
  p.model = flagValue(w, "--model").value_or("");
  if (auto st = gateway::AddProvider(p); !st) return st;
  Fprintf(stdout, "已添加供应商 %s（%s）。切换：varnox gateway provider use %s\n", p.id, p.base_url, p.id);
  return Ok();
}

Status addPreset(const Words& w) {
  if (missingFirst(w))
    return Fail("usage: varnox gateway provider add-preset <preset-id> --key <key> [--model M] [--id 自定义id]");
  std::optional<Provider> preset;
  for (const auto& p : gateway::Presets())
    if (p.id == w[1]) preset = p;
  if (!preset) return Fail(Sprintf("未知预设 %q（varnox gateway provider presets 看列表）", w[1]));
  Provider p = *preset;
  if (auto k = keyValue(w)) p.api_key = *k;
  if (auto m = flagValue(w, "--model")) p.model = *m;
  if (auto id = flagValue(w, "--id")) p.id = *id;
  if (auto st = gateway::AddProvider(p); !st) return st;
  Fprintf(stdout, "已从预设添加 %s（%s，模型 %s）。切换：varnox gateway provider use %s\n", p.id, p.base_url,
          orDefault(p.model, "（不改写）"), p.id);
  return Ok();
}

Status use(const Words& w) {
  if (missingFirst(w))
    return Fail("usage: varnox gateway provider use <id> [--model M | --no-model] [--fallback id1,id2]");
  std::optional<std::string> model;
  if (hasWord(w, "--no-model"))
    model = "";
  else
    model = flagValue(w, "--model");
  auto p = gateway::UseProvider(w[1], model);
  if (!p) return Fail(p.error());
  if (auto fb = flagValue(w, "--fallback")) {
    std::vector<std::string> items;
    if (!TrimSpace(*fb).empty()) {
      for (size_t start = 0;;) {
        size_t comma = fb->find(',', start);
        items.push_back(fb->substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    if (auto st = gateway::SetFallbacks(p->family, items); !st) return st;
    if (items.empty()) {
      Fprintf(stdout, "已清空 %s 家族故障转移链\n", p->family);
    } else {
      std::string chain;
      for (size_t i = 0; i < items.size(); ++i) chain += (i ? " → " : "") + items[i];
      Fprintf(stdout, "故障转移链（%s）：%s → 失败/限流时按序切换\n", p->family, chain);
    }
  }
  gateway::Upstreams up = gateway::LoadUpstreams();
  std::string fam = p->family == "openai" || p->family == "anthropic" ? p->family : "default";
  std::string familyModel = *up.Model(fam);
  Fprintf(stdout, "已切换 %s 家族 → %s（%s）\n", p->family, p->name, p->base_url);
  if (familyModel.empty())
    Fprintf(stdout, "模型改写：关（Agent 发什么模型就用什么）\n");
  else
    Fprintf(stdout, "模型改写：该家族请求的 model 字段统一换成 %q\n", familyModel);
  Fprintf(stdout, "已接管的 Agent 无需改配置，下一请求即生效（网关每请求热读上游配置）。\n");
  return Ok();
}

Status edit(const Words& w) {
  if (missingFirst(w))
    return Fail(
        "usage: varnox gateway provider edit <id> [--name N] [--family F] [--base-url U] [--key K | --clear-key] "
        "[--model M | --no-model]");
  gateway::ProviderEdit e;
  e.name = flagValue(w, "--name");
  e.family = flagValue(w, "--family");
  e.base_url = flagValue(w, "--base-url");
  e.anthropic_url =
      hasWord(w, "--clear-anthropic-url") ? std::optional<std::string>("") : flagValue(w, "--anthropic-url");
  e.api_key = hasWord(w, "--clear-key") ? std::optional<std::string>("") : keyValue(w);
  e.model = hasWord(w, "--no-model") ? std::optional<std::string>("") : flagValue(w, "--model");
  auto p = gateway::EditProvider(w[1], e);
  if (!p) return Fail(p.error());
  Fprintf(stdout, "已更新 %s（%s，模型 %s，key %s）\n", p->id, p->base_url, orDefault(p->model, "（不改写）"),
          orDefault(keyMask(p->api_key), "（无）"));
  Fprintf(stdout, "若该供应商正在使用或在备选链上，网关路由已同步（每请求热读，即时生效）。\n");
  return Ok();
}

Status remove(const Words& w) {
  if (w.size() < 2) return Fail("usage: varnox gateway provider remove <id>");
  if (auto st = gateway::RemoveProvider(w[1]); !st) return st;
  Fprintf(stdout, "已移除供应商 %s（若它正在使用，路由地址/密钥保留；要改路由用 provider use）\n", w[1]);
  return Ok();
}

Status models(const Words& w) {
  std::string base, key;
  if (w.size() >= 2 && !w[1].starts_with("--")) {
    auto p = gateway::FindProvider(w[1]);
    if (!p) return Fail(Sprintf("gateway: 供应商不存在: %s", w[1]));
    base = p->base_url;
    key = p->api_key;
  } else if (auto b = flagValue(w, "--base-url")) {
    base = *b;
    key = keyValue(w).value_or("");
  } else {
    return Fail("usage: varnox gateway provider models <id> | --base-url U [--key K] [--json]");
  }
  auto ids = gateway::FetchProviderModels(base, key);
  if (!ids) return Fail(ids.error());
  if (hasWord(w, "--json")) {
    Json out = Json::object();
    out["models"] = *ids;
    std::string s = JsonCompact(out) + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
    return Ok();
  }
  Fprintf(stdout, "%s 可用模型（%d 个）：\n", base, ids->size());
  for (const auto& id : *ids) Fprintf(stdout, "  %s\n", id);
  return Ok();
}

Status test(const Words& w) {
  if (w.size() < 2) return Fail("usage: varnox gateway provider test <id>");
  auto p = gateway::FindProvider(w[1]);
  if (!p) return Fail(Sprintf("gateway: 供应商不存在: %s", w[1]));
  if (auto st = gateway::CheckProviderEgress(*p); !st) return st;
  auto start = std::chrono::steady_clock::now();
  gateway::HTTPSRequest req{.url = modelsURL(p->base_url), .timeout = kProbeTimeout};
  if (!p->api_key.empty()) req.headers = {{"Authorization", "Bearer " + p->api_key}, {"x-api-key", p->api_key}};
  req.max_body = 0;  // the probe reads no body
  auto resp = gateway::HTTPSExchange(req);
  long long ms = msSince(start);
  if (!resp) {
    Fprintf(stdout, "✗ %s（%s）不可达：%v（%dms）\n", p->name, req.url, resp.error(), ms);
    return Fail("provider test failed");
  }
  bool rejected = resp->status == 401 || resp->status == 403;
  Fprintf(stdout, "%s %s（%s）HTTP %d，%dms\n", rejected ? "⚠ key 可能被拒" : "✓", p->name, req.url, resp->status, ms);
  return Ok();
}

struct ProbeResult {
  std::string id, name;
  bool ok = false;
  int status = 0;
  long long ms = 0;
  std::string err;
};

Status testAll(const Words& w) {
  auto providers = gateway::LoadProviders();
  if (!providers) return Fail(providers.error());
  if (providers->empty()) {
    Fprintf(stdout, "（供应商库为空）\n");
    return Ok();
  }
  std::vector<ProbeResult> results(providers->size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < providers->size(); ++i) {
      tasks.emplace_back([&, i] {
        const Provider& p = (*providers)[i];
        ProbeResult& r = results[i];
        r.id = p.id;
        r.name = p.name;
        if (!gateway::CheckProviderEgress(p)) {
          r.err = "白名单拒绝";
          return;
        }
        auto start = std::chrono::steady_clock::now();
        gateway::HTTPSRequest req{.url = modelsURL(p.base_url), .timeout = kProbeTimeout, .max_body = 0};
        if (!p.api_key.empty()) req.headers = {{"Authorization", "Bearer " + p.api_key}};
        auto resp = gateway::HTTPSExchange(req);
        r.ms = msSince(start);
        if (!resp) {
          r.err = "不可达";
          return;
        }
        r.ok = true;
        r.status = resp->status;
      });
    }
  }
  std::stable_sort(results.begin(), results.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.ok != b.ok) return a.ok;
    return a.ms < b.ms;
  });
  if (hasWord(w, "--json")) {
    Json arr = Json::array();
    for (const auto& r : results) {
      Json e = Json::object();
      e["id"] = r.id;
      e["name"] = r.name;
      e["ok"] = r.ok;
      e["status"] = r.status;
      e["ms"] = r.ms;
      if (!r.err.empty()) e["error"] = r.err;
      arr.push_back(std::move(e));
    }
    printJson(arr);
    return Ok();
  }
  for (const auto& r : results) {
    if (r.ok)
      Fprintf(stdout, "  ✓ %-12s %6dms  HTTP %d%s\n", r.id, r.ms, r.status,
              r.status == 401 || r.status == 403 ? "（key 可能被拒）" : "");
    else
      Fprintf(stdout, "  ✗ %-12s %s\n", r.id, r.err);
  }
  return Ok();
}

}  // namespace

Status cmdGatewayProvider(const Words& words) {
  static constexpr const char* kUsage =
      "usage: varnox gateway provider list|presets|add|add-preset|edit|use|remove|test|test-all|models";
  if (words.empty()) return Fail(kUsage);
  const std::string& sub = words[0];
  if (sub == "list") return list(words);
  if (sub == "presets") return presets(words);
  if (sub == "add") return add(words);
  if (sub == "add-preset") return addPreset(words);
  if (sub == "use") return use(words);
  if (sub == "edit") return edit(words);
  if (sub == "remove") return remove(words);
  if (sub == "models") return models(words);
  if (sub == "test") return test(words);
  if (sub == "test-all") return testAll(words);
  return Fail(kUsage);
}

}  // namespace varnox::cli
