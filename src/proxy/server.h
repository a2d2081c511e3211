// The intercepting HTTPS proxy: a forward HTTP proxy on a loopback port. CONNECTs to the
// interception set (vendor host names) are answered by the proxy itself, TLS is terminated
// with a leaf of the proxy's authority and the agent's requests are read in clear: model calls
// go to the loopback gateway with the proxy's token (the gateway road), everything else on to
// the vendor with the agent's own credentials (the vendor road), WebSocket upgrades on model
// paths to the bridge (bridge.h). CONNECTs to other hosts are tunnelled blind or refused.
// Every outcome is appended to proxy.jsonl. Callers: the agent runtime and `mitm serve`.
//
// Each accepted connection is served on a thread of its own (an intercepted TLS connection
// stays on it for all its requests; a tunnel adds a relay thread), so a slow step of one
// connection never holds up another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpd/headers.h"
#include "httpd/httpd.h"
#include "proxy/ca.h"
#include "proxy/ws.h"

namespace varnox::proxy {

inline constexpr int kDefaultPort = 9443;
inline constexpr std::string_view kDefaultGatewayURL = "http://127.0.0.1:9999";
inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr std::chrono::seconds kHeaderTimeout{15};     // outer server, request header
inline constexpr std::chrono::seconds kHandshakeTimeout{30};  // TLS with the agent
inline constexpr size_t kRelayChunk = 16 << 10;               // one relay buffer
inline constexpr size_t kMaxIdleConns = 32;                   // upstream pool, in all
inline constexpr std::chrono::seconds kIdleConnTimeout{60};

inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kDeniedBody = "varnox: 该域名不在接管名单内，已拒绝（不转发）";

struct Config {
  std::string Listen;                       // "" = 127.0.0.1:9443
  std::string GatewayURL;                   // "" = http://127.0.0.1:9999
  std::string Token;                        // bearer sent to the gateway
  std::vector<std::string> Hosts;           // empty = the gateway's origin-host table
  std::string AuditPath;                    // "" = <root>/audit/proxy.jsonl
  std::chrono::nanoseconds DialTimeout{0};  // below 1 ns = 10 s
  bool DenyTunnel = false;
  std::string VendorBase;  // scheme and host replacing the vendor's on the vendor road
  std::string RootCAFile;  // extra roots for upstream TLS
};

// A connection taken over from the proxy's HTTP server (a WebSocket upgrade): reads begin
// with the bytes the client had already sent behind its request. A deadline that passes ends
// the connection. Close is idempotent; the destructor closes.
class HijackedConn : public WsConn {
 public:
  virtual void Close() = 0;
};

// The response writer of the proxy's servers: an httpd writer that can also hand the
// connection over.
class ProxyResponseWriter : public httpd::ResponseWriter {
 public:
  // Fails once a status was written or when the connection cannot be taken over.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

// An upstream answer; body reads 0 at its end and fails when the upstream broke off early.
// Destroying it closes the body (the connection goes back to the pool when it was read whole).
struct UpstreamReply {
  int status = 0;
  httpd::Headers headers;       // as received, framing headers included
  int64_t content_length = -1;  // -1: not declared (chunked or until close)
  std::unique_ptr<httpd::Body> body;
};

class UpstreamClient;

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on cfg.Listen (loopback only) and serves on a thread of its own; returns at once.
  Status Start();
  // Stops accepting; taken-over connections (tunnels, intercepted TLS, bridges) run on. The
  // audit records written so far are on disk when it returns.
  Status Close();
  // The bound address ("127.0.0.1:port"), "" before Start.
  std::string Addr() const;
  int Port() const;
  // The leaf pins of the interception set, hosts in byte order.
  Result<std::vector<std::string>> LeafSPKIs();

  const Config& cfg() const { return cfg_; }
  CA& ca() const { return *ca_; }
  const std::set<std::string>& hosts() const { return hosts_; }

  // --- for the roads and the bridge ---

  // The handler of the outer server; CONNECT goes to handleConnect, the rest to handlePlain.
  void ServeHTTP(ProxyResponseWriter& w, httpd::Request& r);
  // Inside an intercepted connection (host: the intercepted host as the agent gave it).
  void serveMITM(ProxyResponseWriter& w, httpd::Request& r, const std::string& host);
  // One request to the gateway: the agent's method, path and query, headers copied then the
  // gateway road's removed and set; body streamed (length -1 = unknown, sent chunked).
  // deadline bounds the whole exchange, the answer's body included (max() = none).
  Result<UpstreamReply> gatewayRequest(std::chrono::steady_clock::time_point deadline, const httpd::Request& r,
                                       std::string_view host, httpd::Body* body, int64_t length);
  // Queues one proxy.jsonl record with event and ts set, appended off the request path;
  // failures are ignored.
  void audit(std::string_view event, Json rec);
  // Serves the WebSocket upgrade r of an intercepted connection until it ends (r's path
  // passes isInferencePath): the connection is taken over and handed to the bridge.
  void bridgeWebSocket(ProxyResponseWriter& w, httpd::Request& r, const std::string& host);

  friend Result<std::shared_ptr<Server>> New(Config cfg);

 private:
  Server() = default;
  struct Listener;
  void handleConnect(ProxyResponseWriter& w, httpd::Request& r);
  void handlePlain(ProxyResponseWriter& w, httpd::Request& r);
  void tunnel(ProxyResponseWriter& w, const std::string& host, const std::string& port);
  void vendorRequest(ProxyResponseWriter& w, httpd::Request& r, const std::string& host);

  Config cfg_;
  std::unique_ptr<CA> ca_;
  std::set<std::string> hosts_;
  std::shared_ptr<UpstreamClient> client_;
  std::shared_ptr<Listener> ln_;
  std::shared_ptr<struct TLSServer> tls_;  // the agent side of intercepted connections
};

// Fills the defaults, builds the interception set, loads or creates the authority and the
// upstream client. Opens no socket. Connections being served keep the Server alive.
Result<std::shared_ptr<Server>> New(Config cfg);

// A request path as audit records carry it: masked, cut to 200 bytes.
std::string auditPath(std::string_view path);
// Milliseconds since start, whole.
int64_t msSince(std::chrono::steady_clock::time_point start);

}  // namespace varnox::proxy
