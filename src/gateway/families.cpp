#include "gateway/families.h"

#include "base/strutil.h"

namespace varnox::gateway {

bool isModelPath(std::string_view p) {
  if (p.starts_with("/v1/") || p.starts_with("/messages")) return true;
  if (p.find("/anthropic") != std::string_view::npos || p.find("/openai") != std::string_view::npos) return true;
  for (std::string_view end : {"/chat/completions", "/completions", "/responses", "/messages"})
    if (p.ends_with(end)) return true;
  return false;
}

std::string familyForPath(std::string_view p) {
  if (p.find("anthropic") != std::string_view::npos || p.starts_with("/v1/messages") || p.starts_with("/v1/complete") ||
      p.ends_with("/messages"))
    return "anthropic";
  if (p.find("openai") != std::string_view::npos) return "openai";
  for (std::string_view pre : {"/v1/chat", "/v1/completions", "/v1/embeddings", "/v1/responses"})
    if (p.starts_with(pre)) return "openai";
  for (std::string_view end : {"/chat/completions", "/completions", "/responses"})
    if (p.ends_with(end)) return "openai";
  return "default";
}

std::string normalizeHost(std::string_view value) {
  std::string h = LowerASCII(TrimSpace(value));
  if (h.empty()) return h;
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && colon > 0 && h.find(']', colon) == std::string::npos) h.resize(colon);
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

const std::map<std::string, std::string>& KnownVendorHosts() {
  static const std::map<std::string, std::string> table = {
      {"api.anthropic.com", "anthropic"},
      {"api.openai.com", "openai"},
      {"generativelanguage.googleapis.com", "default"},
      {"api.mistral.ai", "default"},
      {"api.cohere.com", "default"},
      {"api.groq.com", "default"},
      {"openrouter.ai", "default"},
      {"api.deepseek.com", "default"},
      {"api.moonshot.cn", "default"},
      {"dashscope.aliyuncs.com", "default"},
      {"api.x.ai", "default"},
      {"www.codebuddy.cn", "default"},
      {"agent.minimaxi.com", "anthropic"},
      {"www.minimax.io", "default"},
  };
  return table;
}

std::string OriginFamily(const httpd::Headers& headers) {
  std::string h = normalizeHost(headers.Get(kOriginHostHeader));
  if (h.empty()) return "";
  const auto& t = KnownVendorHosts();
  auto it = t.find(h);
  return it == t.end() ? "" : it->second;
}

}  // namespace varnox::gateway
