#include "proxy/envs.h"

#include <algorithm>
#include <cctype>

#include "base/strutil.h"

namespace varnox::proxy {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::map<std::string, std::string> ProxyEnvs(std::string_view proxyURL, std::string_view bundlePath) {
  std::map<std::string, std::string> env;
  if (!proxyURL.empty()) {
    for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                          "WSS_PROXY", "wss_proxy"}) {
      env[k] = std::string(proxyURL);
    }
  }
  env["NO_PROXY"] = std::string(kNoProxy);
  env["no_proxy"] = std::string(kNoProxy);
  if (!bundlePath.empty()) {
    for (const char* k :
         {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "GIT_SSL_CAINFO", "NODE_EXTRA_CA_CERTS",
          "CODEX_CA_CERTIFICATE", "CARGO_HTTP_CAINFO", "PIP_CERT", "BUNDLE_SSL_CA_CERT"}) {
      env[k] = std::string(bundlePath);
    }
    env["NODE_USE_SYSTEM_CA"] = "1";
    env["NODE_USE_ENV_PROXY"] = "1";
  }
  return env;
}

std::string ProxyURL(std::string_view host, int port) {
  return "http://" + std::string(host.empty() ? "127.0.0.1" : host) + ":" + std::to_string(port);
}

bool isInferencePath(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (std::string_view s : {"/messages", "/count_tokens", "/chat/completions", "/completions", "/responses"}) {
    if (path.ends_with(s)) return true;
  }
  return false;
}

bool isWebSocketUpgrade(const httpd::Headers& h) {
  if (!equalFold(TrimSpace(h.Get("Upgrade")), "websocket")) return false;
  for (const auto& v : h.Values("Connection")) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      if (equalFold(TrimSpace(rest.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::pair<std::string, std::string> splitHostPort(std::string_view target) {
  // host:port, the host in brackets when it holds a colon itself
  if (!target.empty() && target.front() == '[') {
    auto close = target.find(']');
    if (close != std::string_view::npos && close + 1 < target.size() && target[close + 1] == ':' &&
        target.find('[', 1) == std::string_view::npos && target.find(']', close + 1) == std::string_view::npos) {
      return {std::string(target.substr(1, close - 1)), std::string(target.substr(close + 2))};
    }
  } else if (auto c = target.rfind(':'); c != std::string_view::npos && target.find(':') == c &&
                                         target.find_first_of("[]") == std::string_view::npos) {
    return {std::string(target.substr(0, c)), std::string(target.substr(c + 1))};
  }
  std::string_view h = target;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return {std::string(h), "443"};
}

}  // namespace varnox::proxy
