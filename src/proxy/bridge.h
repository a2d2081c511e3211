// The WebSocket bridge: an agent that speaks the OpenAI-style responses interface over a
// WebSocket on an intercepted connection gets the WebSocket answered by the proxy itself.
// Each client message becomes one POST to the gateway on the upgrade's own path (the gateway
// road, with the proxy's token), and each data line of the gateway's event stream goes back
// as one text frame. Messages are handled one at a time, in the order received.
//
// The server decides which upgrades come here (only model-call paths: the proxy's token must
// never reach the project API), takes the connection over and hands the bridge a WsConn
// whose reads begin with any bytes the client sent behind its upgrade request. The bridge
// never closes that connection itself: the caller closes it when runWebSocketBridge returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "httpd/headers.h"
#include "httpd/httpd.h"
#include "proxy/ws.h"

namespace varnox::proxy {

// Connection deadline before each client message, the limit of one gateway exchange, and the
// deadline before each event frame is written.
inline constexpr std::chrono::seconds kWsIdleLimit{600};
inline constexpr std::chrono::seconds kWsExchangeLimit{600};
inline constexpr std::chrono::seconds kWsFrameWriteLimit{120};
// The event stream is read through a buffer of this size (lines may be longer).
inline constexpr size_t kSSEReadBuffer = 32 << 10;

// The parts of the upgrade request the bridge keeps for every POST.
struct WsUpgrade {
  std::string path;       // URL path, as received
  std::string raw_query;  // without "?"
  httpd::Headers headers;
};

// The gateway's answer to one bridged message; the body streams (its destructor closes it).
struct GatewayAnswer {
  int status = 0;
  std::unique_ptr<httpd::Body> body;
};

// What the bridge needs of the proxy around it.
class WsBridgeHost {
 public:
  virtual ~WsBridgeHost() = default;
  // The gateway road for one message: POST on up's path and query with headers (the
  // upgrade's, less the bridge's own list) and body. deadline bounds the whole exchange: past
  // it the request, and the answer's body too, give up (a cut body ends the stream).
  virtual Result<GatewayAnswer> GatewayPost(const WsUpgrade& up, std::string_view host, const httpd::Headers& headers,
                                            std::string body, std::chrono::steady_clock::time_point deadline) = 0;
  // One proxy.jsonl event; fields in the order given.
  virtual void Audit(std::string_view event, Json fields) = 0;
};

// The first comma-separated item of an offered Sec-WebSocket-Protocol that is not empty after
// trimming, or "".
std::string wsSubprotocol(std::string_view offered);
// The upgrade's headers without the eleven the gateway must not see.
httpd::Headers wsForwardHeaders(const httpd::Headers& h);
// The body to POST for one client message.
Result<std::string> wsRequestBody(std::string_view payload);
// The frame payload for one data line of the gateway's event stream.
Result<std::string> wsEventPayload(std::string_view data, std::string_view event);
// The whole 101 answer for an upgrade with this key and this first offered subprotocol value.
std::string wsHandshakeAnswer(std::string_view key, std::string_view offeredProtocol);

// Serves a taken-over upgrade until it ends: writes the 101 answer, audits the handshake
// ("mitm-ws-bridge" stage "handshake", ms since start) and runs the message loop. host is
// the intercepted host name; auditPath the path as audit records carry it.
void runWebSocketBridge(WsConn& conn, const WsUpgrade& up, std::string_view host, std::string_view auditPath,
                        WsBridgeHost& hooks, std::chrono::steady_clock::time_point start);

// One message: POST body through the gateway road under the exchange limit, then the answer's
// event stream as frames. A gateway status of 400 or more is "proxy: 网关返回 %d".
Status bridgeOneWSRequest(WsConn& conn, const WsUpgrade& up, std::string_view host, std::string_view auditPath,
                          std::string body, WsBridgeHost& hooks,
                          std::chrono::steady_clock::duration limit = kWsExchangeLimit);
// Event stream to frames; an error only when a frame could not be written.
Status pumpSSEToWS(WsConn& conn, httpd::Body& body);

}  // namespace varnox::proxy
