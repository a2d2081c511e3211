// What the proxy's callers hand an agent or app, and the tests the proxy applies to each
// request: the environment that routes a client through the proxy and makes it trust the
// proxy's bundle, the proxy's URL, which paths are model calls, which requests are WebSocket
// upgrades, and how a CONNECT target splits into host and port.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "httpd/headers.h"

namespace varnox::proxy {

inline constexpr std::string_view kNoProxy = "127.0.0.1,localhost,::1";

// The proxy variables (when proxyURL is set), NO_PROXY/no_proxy always, and the trust
// variables (when bundlePath is set).
std::map<std::string, std::string> ProxyEnvs(std::string_view proxyURL, std::string_view bundlePath);
// "http://" + host ("127.0.0.1" when empty, no brackets added) + ":" + port.
std::string ProxyURL(std::string_view host, int port);
// The path (cut at "?", one trailing "/" dropped) ends in a model-call suffix, case kept.
bool isInferencePath(std::string_view path);
// First Upgrade value is "websocket" and some Connection token is "upgrade" (any case).
bool isWebSocketUpgrade(const httpd::Headers& h);
// host:port (IPv6 brackets removed), or the whole target with brackets trimmed and "443".
std::pair<std::string, std::string> splitHostPort(std::string_view target);

}  // namespace varnox::proxy
