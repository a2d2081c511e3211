// The WebSocket bridge: not built yet, an upgrade on a model path is refused.
#include "proxy/server.h"

namespace varnox::proxy {

void Server::bridgeWebSocket(ProxyResponseWriter& w, httpd::Request&, const std::string&) {
  httpd::WriteError(w, 501, "websocket bridge unavailable");
}

}  // namespace varnox::proxy
