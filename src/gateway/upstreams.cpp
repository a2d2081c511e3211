#include "gateway/upstreams.h"

#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/config_files.h"

namespace varnox::gateway {

namespace {

using nlohmann::json;

// Reads one member into out when it has the right type. Returns false for a wrong type.
bool takeString(const json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool takeMap(const json& j, const char* name, std::map<std::string, std::string>& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  std::map<std::string, std::string> m;
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    m[k] = v.get<std::string>();
  }
  out = std::move(m);
  return true;
}

bool takeTargets(const json& j, const char* name, std::vector<UpstreamTarget>& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<UpstreamTarget> list;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    UpstreamTarget t;
    if (!takeString(e, "base_url", t.base_url) || !takeString(e, "key", t.key) || !takeString(e, "model", t.model) ||
        !takeString(e, "provider", t.provider))
      return false;
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return true;
}

// Decodes j over u; every member of the wrong type is named in bad (and keeps u's value).
void decodeOver(const json& j, Upstreams& u, std::vector<std::string>& bad) {
  auto str = [&](const char* n, std::string& f) {
    if (!takeString(j, n, f)) bad.push_back(n);
  };
  str("anthropic", u.anthropic);
  str("openai", u.openai);
  str("default", u.default_url);
  str("anthropic_key", u.anthropic_key);
  str("openai_key", u.openai_key);
  str("default_key", u.default_key);
  str("anthropic_model", u.anthropic_model);
  str("openai_model", u.openai_model);
  str("default_model", u.default_model);
  if (!takeMap(j, "provider", u.provider)) bad.push_back("provider");
  if (!takeTargets(j, "openai_fallbacks", u.openai_fallbacks)) bad.push_back("openai_fallbacks");
  if (!takeTargets(j, "anthropic_fallbacks", u.anthropic_fallbacks)) bad.push_back("anthropic_fallbacks");
  if (!takeTargets(j, "default_fallbacks", u.default_fallbacks)) bad.push_back("default_fallbacks");
}

void fillDefaults(Upstreams& u) {
  if (u.anthropic.empty()) u.anthropic = kAnthropicBaseURL;
  if (u.openai.empty()) u.openai = kOpenAIBaseURL;
}

Json targetsJson(const std::vector<UpstreamTarget>& list) {
  Json arr = Json::array();
  for (const auto& t : list) {
    Json o = Json::object();
    o["base_url"] = t.base_url;
    if (!t.key.empty()) o["key"] = t.key;
    if (!t.model.empty()) o["model"] = t.model;
    if (!t.provider.empty()) o["provider"] = t.provider;
    arr.push_back(std::move(o));
  }
  return arr;
}

// A host that the resolver would take as an address: dotted quads and their short, octal and
// hexadecimal forms (inet_aton), IPv6 text, with or without trailing dots.
bool isIPHost(std::string_view host) {
  std::string h(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  in_addr a4;
  in6_addr a6;
  return inet_aton(h.c_str(), &a4) != 0 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool hostMatches(std::string_view host, std::string_view entry) {
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool isFamily(std::string_view family) { return family == "openai" || family == "anthropic" || family == "default"; }

std::string* Upstreams::URL(std::string_view f) {
  return f == "openai" ? &openai : f == "anthropic" ? &anthropic : f == "default" ? &default_url : nullptr;
}
std::string* Upstreams::Key(std::string_view f) {
  return f == "openai" ? &openai_key : f == "anthropic" ? &anthropic_key : f == "default" ? &default_key : nullptr;
}
std::string* Upstreams::Model(std::string_view f) {
  return f == "openai"      ? &openai_model
         : f == "anthropic" ? &anthropic_model
         : f == "default"   ? &default_model
                            : nullptr;
}
std::vector<UpstreamTarget>* Upstreams::Fallbacks(std::string_view f) {
  return f == "openai"      ? &openai_fallbacks
         : f == "anthropic" ? &anthropic_fallbacks
         : f == "default"   ? &default_fallbacks
                            : nullptr;
}
const std::string* Upstreams::URL(std::string_view f) const { return const_cast<Upstreams*>(this)->URL(f); }
const std::string* Upstreams::Key(std::string_view f) const { return const_cast<Upstreams*>(this)->Key(f); }
const std::string* Upstreams::Model(std::string_view f) const { return const_cast<Upstreams*>(this)->Model(f); }
const std::vector<UpstreamTarget>* Upstreams::Fallbacks(std::string_view f) const {
  return const_cast<Upstreams*>(this)->Fallbacks(f);
}

std::string upstreamsPath() { return gatewayFile("upstreams.json"); }

Upstreams LoadUpstreams() {
  Upstreams u;
  auto read = readSealedFile(upstreamsPath());
  if (!read) return u;
  json j = json::parse(read->text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return u;
  std::vector<std::string> bad;
  decodeOver(j, u, bad);
  fillDefaults(u);
  return u;
}

Result<Upstreams> LoadUpstreamsStrict() {
  Upstreams u;
  int err = 0;
  bool openFailed = false;
  auto plain = readSealedFile(upstreamsPath(), &err, &openFailed);
  if (!plain) {
    if (openFailed) return Fail(Errorf("gateway: upstreams.json 解密失败: %w", plain.error()));
    if (err == ENOENT) return u;
    return Fail(Errorf("gateway: 读 upstreams.json 失败: %w", plain.error()));
  }
  json j = json::parse(plain->text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null()))
    return Fail(Errorf("gateway: upstreams.json 解析失败: %s", j.is_discarded() ? "invalid JSON" : "not an object"));
  if (j.is_object()) {
    std::vector<std::string> bad;
    decodeOver(j, u, bad);
    if (!bad.empty()) return Fail(Errorf("gateway: upstreams.json 解析失败: %s has the wrong type", bad[0]));
  }
  fillDefaults(u);
  return u;
}

std::string EncodeUpstreams(const Upstreams& u) {
  Json o = Json::object();
  o["anthropic"] = u.anthropic;
  o["openai"] = u.openai;
  o["default"] = u.default_url;
  auto opt = [&](const char* n, const std::string& v) {
    if (!v.empty()) o[n] = v;
  };
  opt("anthropic_key", u.anthropic_key);
  opt("openai_key", u.openai_key);
  opt("default_key", u.default_key);
  opt("anthropic_model", u.anthropic_model);
  opt("openai_model", u.openai_model);
  opt("default_model", u.default_model);
  if (!u.provider.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : u.provider) m[k] = v;
    o["provider"] = std::move(m);
  }
  if (!u.openai_fallbacks.empty()) o["openai_fallbacks"] = targetsJson(u.openai_fallbacks);
  if (!u.anthropic_fallbacks.empty()) o["anthropic_fallbacks"] = targetsJson(u.anthropic_fallbacks);
  if (!u.default_fallbacks.empty()) o["default_fallbacks"] = targetsJson(u.default_fallbacks);
  return JsonRecord(o);
}

Status SaveUpstreams(const Upstreams& u) {
  return writeSealedFile(upstreamsPath(), EncodeUpstreams(u), "gateway: upstreams 加密失败: %w");
}

const std::vector<std::string_view>& BuiltinAllowedHosts() {
  static const std::vector<std::string_view> hosts = {
      "api.anthropic.com", "api.openai.com",  "api.mistral.ai",   "api.cohere.com",     "api.groq.com",
      "api.deepseek.com",  "api.moonshot.cn", "api.minimax.chat", "api.siliconflow.cn", "openrouter.ai",
      "open.bigmodel.cn",  "googleapis.com",  "azure.com",
  };
  return hosts;
}

namespace {

std::vector<std::string> allowedHostsFiles() { return {gatewayFile("allowed-hosts.txt")}; }

// The entries of allowed-hosts.txt (lower case, comments and blank lines left out), read again
// only when the file changed.
std::shared_ptr<const std::vector<std::string>> allowedHostEntries(std::optional<uint64_t> notices) {
  static FileSnapshot file(allowedHostsFiles);
  static std::mutex mu;
  static std::shared_ptr<const std::vector<std::string>> cached;
  if (!file.Stale(notices)) {
    std::lock_guard lk(mu);
    if (cached) return cached;
  }
  auto entries = std::make_shared<std::vector<std::string>>();
  if (auto text = fsutil::ReadFile(gatewayFile("allowed-hosts.txt"))) {
    std::string_view all = *text;
    for (size_t start = 0;;) {
      size_t nl = all.find('\n', start);
      std::string line = LowerASCII(TrimSpace(all.substr(start, nl == std::string_view::npos ? nl : nl - start)));
      if (!line.empty() && line[0] != '#') entries->push_back(std::move(line));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::lock_guard lk(mu);
  cached = std::move(entries);
  return cached;
}

}  // namespace

bool extraAllowedHost(std::string_view host, std::optional<uint64_t> notices) {
  auto entries = allowedHostEntries(notices);
  for (const auto& line : *entries)
    if (hostMatches(host, line)) return true;
  return false;
}

bool upstreamHostOK(std::string_view url, std::optional<uint64_t> notices) {
  auto u = boost::urls::parse_uri(TrimSpace(url));
  if (!u) return false;
  if (LowerASCII(u->scheme()) != "https") return false;
  switch (u->host_type()) {
    case boost::urls::host_type::name:
      break;
    default:
      return false;  // IPv4, IPv6 and future address literals, or no host
  }
  std::string host = LowerASCII(u->host_name());
  if (host.empty() || isIPHost(host)) return false;
  for (std::string_view entry : BuiltinAllowedHosts())
    if (hostMatches(host, entry)) return true;
  return extraAllowedHost(host, notices);
}

}  // namespace varnox::gateway
