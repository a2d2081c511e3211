#include "proxy/server.h"

#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <thread>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "gateway/audit_queue.h"
#include "gateway/families.h"
#include "gateway/mask_rules.h"
#include "proxy/bridge.h"
#include "proxy/envs.h"
#include "proxy/http1.h"
#include "proxy/roads.h"
#include "proxy/upstream.h"
#include "vxault/vxault.h"

namespace varnox::proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// What the certificate callback of one handshake needs.
struct HandshakeInfo {
  CA* ca;
  std::string host;  // the CONNECT host, for a client that sends no server name
  std::string err;
};

int certCallback(SSL* ssl, void*) {
  auto* info = static_cast<HandshakeInfo*>(SSL_get_ex_data(ssl, sslIndex()));
  if (info == nullptr) return 0;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = sni != nullptr && *sni != '\0' ? std::string(sni) : info->host;
  auto leaf = info->ca->Leaf(name);
  if (!leaf) {
    info->err = leaf.error().message();
    return 0;
  }
  if (SSL_use_certificate(ssl, (*leaf)->cert.get()) != 1 || SSL_use_PrivateKey(ssl, (*leaf)->key.get()) != 1 ||
      SSL_clear_chain_certs(ssl) != 1 || SSL_add1_chain_cert(ssl, (*leaf)->ca.get()) != 1) {
    info->err = "proxy: 装载叶子证书失败";
    return 0;
  }
  return 1;
}

}  // namespace

struct TLSServer {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

struct Server::Listener {
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::string addr;
  int port = 0;
  std::mutex mu;
  bool closed = false;

  Status close() {
    std::lock_guard lk(mu);
    if (closed) return Ok();
    closed = true;
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    error_code ec;
    acceptor->close(ec);
    if (ec) return Fail(ec.message());
    return Ok();
  }
};

std::string auditPath(std::string_view path) {
  std::string m = gateway::MaskValueOnly(path);
  if (m.size() > 200) m.resize(200);
  return m;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

Result<std::shared_ptr<Server>> New(Config cfg) {
  if (cfg.Listen.empty()) cfg.Listen = Sprintf("127.0.0.1:%d", kDefaultPort);
  if (cfg.GatewayURL.empty()) cfg.GatewayURL = std::string(kDefaultGatewayURL);
  if (auto u = boost::urls::parse_uri_reference(cfg.GatewayURL); !u)
    return Fail(Errorf("proxy: 网关地址非法: %w", Error(u.error().message())));
  if (cfg.DialTimeout.count() < 1) cfg.DialTimeout = kDefaultDialTimeout;

  std::shared_ptr<Server> s(new Server());
  if (cfg.Hosts.empty()) {
    for (const auto& [h, fam] : gateway::KnownVendorHosts()) s->hosts_.insert(lower(h));
  } else {
    for (const auto& h : cfg.Hosts) {
      std::string t = lower(TrimSpace(h));
      if (!t.empty()) s->hosts_.insert(t);
    }
  }
  auto ca = LoadOrCreateCA();
  if (!ca) return Fail(Errorf("proxy: 准备 CA 失败: %w", ca.error()));
  s->ca_ = std::move(*ca);

  std::shared_ptr<gateway::TLSClientConfig> tls;
  if (!cfg.RootCAFile.empty()) {
    auto t = gateway::TransportWithExtraCA(cfg.RootCAFile);
    if (!t) return Fail(Errorf("proxy: 读 CA 文件失败: %w", t.error()));
    tls = std::move(*t);
  } else {
    auto t = gateway::TLSClientConfig::System();
    if (!t) return Fail(t.error());
    tls = std::move(*t);
  }
  s->client_ = std::make_shared<UpstreamClient>(cfg.DialTimeout, std::move(tls));

  s->tls_ = std::make_shared<TLSServer>();
  SSL_CTX* c = s->tls_->ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(c, certCallback, nullptr);
  s->cfg_ = std::move(cfg);
  return s;
}

Server::~Server() {
  if (ln_) (void)ln_->close();
  gateway::DrainAudit();
}

Status Server::Start() {
  if (ln_) return Fail("proxy: 已在监听 " + ln_->addr);
  auto [host, port] = splitHostPort(cfg_.Listen);
  tcp::resolver res(IOContext());
  error_code ec;
  auto eps = res.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || eps.empty()) return Fail(Sprintf("listen tcp %s: %s", cfg_.Listen, ec ? ec.message() : "no address"));
  tcp::endpoint ep = eps.begin()->endpoint();
  auto acc = std::make_unique<tcp::acceptor>(IOContext());
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen tcp %s: bind: %s", cfg_.Listen, ec.message()));
  auto bound = acc->local_endpoint(ec);
  if (ec || !bound.address().is_loopback()) {
    acc->close(ec);
    return Fail("proxy: 只允许监听回环地址");
  }
  auto ln = std::make_shared<Listener>();
  ln->port = bound.port();
  ln->addr = bound.address().is_v6() ? Sprintf("[%s]:%d", bound.address().to_string(), ln->port)
                                     : Sprintf("%s:%d", bound.address().to_string(), ln->port);
  ln->acceptor = std::move(acc);
  std::weak_ptr<Server> weak = weak_from_this();
  tcp::acceptor* a = ln->acceptor.get();
  ln->thread = std::thread([weak, a] {
    for (;;) {
      error_code aec;
      tcp::socket sock(IOContext());
      a->accept(sock, aec);
      if (aec) {
        if (aec == asio::error::connection_aborted || aec == asio::error::interrupted) continue;
        if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      std::thread([self, sock = std::move(sock)]() mutable {
        error_code rec;
        auto rep = sock.remote_endpoint(rec);
        std::string remote = rec ? "" : Sprintf("%s:%d", rep.address().to_string(), rep.port());
        sock.set_option(tcp::no_delay(true), rec);
        ServeConn(
            std::make_unique<TcpConn>(std::move(sock)),
            [&self](ProxyResponseWriter& w, httpd::Request& r) { self->ServeHTTP(w, r); }, kHeaderTimeout, remote);
      }).detach();
    }
  });
  ln_ = std::move(ln);
  return Ok();
}

Status Server::Close() {
  // The records so far are on disk when Close returns (callers exit soon after).
  gateway::DrainAudit();
  if (!ln_) return Ok();
  return ln_->close();
}

std::string Server::Addr() const { return ln_ ? ln_->addr : ""; }
int Server::Port() const { return ln_ ? ln_->port : 0; }

Result<std::vector<std::string>> Server::LeafSPKIs() {
  std::vector<std::string> pins;
  for (const auto& h : hosts_) {
    auto p = ca_->LeafSPKI(h);
    if (!p) return Fail(Errorf("proxy: 算 %s 的叶子 SPKI 失败: %w", h, p.error()));
    pins.push_back(std::move(*p));
  }
  return pins;
}

void Server::audit(std::string_view event, Json rec) {
  if (!rec.is_object()) rec = Json::object();
  rec["event"] = std::string(event);
  rec["ts"] = RFC3339NanoUTC(Now());
  std::string path = cfg_.AuditPath.empty() ? vxault::Root() + "/audit/proxy.jsonl" : cfg_.AuditPath;
  // Off the request path: one writer appends in batches (the anchor update syncs to disk).
  gateway::QueueAudit(path, std::move(rec));
}

void Server::ServeHTTP(ProxyResponseWriter& w, httpd::Request& r) {
  if (r.method == "CONNECT") {
    handleConnect(w, r);
  } else {
    handlePlain(w, r);
  }
}

void Server::handleConnect(ProxyResponseWriter& w, httpd::Request& r) {
  auto [host, port] = splitHostPort(r.target);
  if (!hosts_.contains(lower(host))) {
    if (cfg_.DenyTunnel) {
      httpd::WriteError(w, 403, kDeniedBody);
      audit("mitm-tunnel-denied", {{"host", host}, {"port", port}, {"status", 403}});
      return;
    }
    tunnel(w, host, port);
    return;
  }
  std::unique_ptr<Conn> conn = TakeConn(w);
  if (!conn) {
    httpd::WriteError(w, 500, "hijack unsupported");
    return;
  }
  auto* tcpConn = dynamic_cast<TcpConn*>(conn.get());
  if (tcpConn == nullptr) {
    audit("mitm-error", {{"host", host}, {"stage", "hijack"}});
    conn->close();
    return;
  }
  if (!conn->writeAll(kEstablished)) {
    conn->close();
    return;
  }
  std::string pre = std::move(conn->prefix);
  auto tls = std::make_unique<TlsConn>(tcpConn->take(), std::move(pre), tls_->ctx);
  conn.reset();
  HandshakeInfo info{ca_.get(), host, ""};
  SSL_set_ex_data(tls->ssl(), sslIndex(), &info);
  tls->setDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  error_code ec;
  tls->stream().handshake(asio::ssl::stream_base::server, ec);
  tls->clearDeadline();
  SSL_set_ex_data(tls->ssl(), sslIndex(), nullptr);
  ERR_clear_error();
  if (ec) {
    audit("mitm-error", {{"host", host}, {"stage", "tls-handshake"}});
    tls->close();
    return;
  }
  std::string remote = r.remote;
  auto self = shared_from_this();
  ServeConn(
      std::move(tls), [self, host](ProxyResponseWriter& iw, httpd::Request& ir) { self->serveMITM(iw, ir, host); },
      std::chrono::nanoseconds(0), remote);
}

void Server::tunnel(ProxyResponseWriter& w, const std::string& host, const std::string& port) {
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Conn> client = TakeConn(w);
  if (!client) {
    httpd::WriteError(w, 500, "hijack unsupported");
    return;
  }
  auto sock = Dial(host, port, cfg_.DialTimeout);
  if (!sock) {
    client->close();
    audit("mitm-error", {{"host", host}, {"stage", "tunnel-dial"}});
    return;
  }
  auto up = std::make_shared<TcpConn>(std::move(*sock));
  if (!client->writeAll(kEstablished)) {
    client->close();
    up->close();
    return;
  }
  audit("mitm-tunnel", {{"host", host}, {"port", port}, {"ms", msSince(start)}});
  std::shared_ptr<Conn> down(std::move(client));
  // Whichever direction ends first ends both: no half-close.
  auto relay = [](Conn& from, Conn& to, Conn& other) {
    std::string buf(32 << 10, '\0');
    for (;;) {
      error_code ec;
      size_t n = from.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (ec || n == 0) break;
      if (!to.writeAll(std::string_view(buf.data(), n))) break;
    }
    from.shutdown();
    other.shutdown();
  };
  std::thread upward([down, up, relay] { relay(*down, *up, *up); });
  relay(*up, *down, *down);
  upward.join();
  down->close();
  up->close();
}

void Server::handlePlain(ProxyResponseWriter& w, httpd::Request& r) {
  auto u = boost::urls::parse_absolute_uri(r.target);
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    httpd::WriteError(w, 400, "absolute-form required");
    return;
  }
  std::string host(u->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (hosts_.contains(lower(host))) {
    serveMITM(w, r, host);
    return;
  }
  std::string port(u->port());
  if (cfg_.DenyTunnel) {
    // A sandboxed agent's only way out is this proxy: plain HTTP outside the set is refused
    // like a CONNECT.
    httpd::WriteError(w, 403, kDeniedBody);
    audit("mitm-tunnel-denied", {{"host", host}, {"port", port.empty() ? "80" : port}, {"status", 403}});
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::string path = RawPath(r.target);
  OutRequest out;
  out.method = r.method;
  out.scheme = lower(u->scheme());
  if (out.scheme != "http" && out.scheme != "https") {
    httpd::WriteError(w, 400, "bad request");
    return;
  }
  out.host = host;
  out.port = port;
  out.hostHeader = std::string(u->encoded_host_and_port());
  out.target = path.empty() ? "/" : path;
  if (!r.raw_query.empty()) out.target += "?" + r.raw_query;
  out.headers = r.headers;
  out.body = r.body.get();
  out.length = RequestLength(r) != 0 ? -1 : 0;
  auto rep = client_->roundTrip(out);
  if (!rep) {
    audit("mitm-error", {{"host", host}, {"stage", "plain"}});
    httpd::WriteError(w, 502, "upstream unavailable");
    return;
  }
  writeReplyHeader(w, *rep);
  auto relayed = copyStream(w, *rep->body);
  if (!relayed.complete) w.Abort();
  audit("mitm-plain", {{"host", host},
                       {"path", auditPath(r.path)},
                       {"status", rep->status},
                       {"bytes", relayed.bytes},
                       {"ms", msSince(start)}});
}

void Server::serveMITM(ProxyResponseWriter& w, httpd::Request& r, const std::string& host) {
  auto start = std::chrono::steady_clock::now();
  // Only a model path is bridged: the bridge speaks with the proxy's token, which must not
  // reach the gateway's project paths.
  if (isWebSocketUpgrade(r.headers) && isInferencePath(r.path)) {
    bridgeWebSocket(w, r, host);
    return;
  }
  if (!isInferencePath(r.path)) {
    vendorRequest(w, r, host);
    return;
  }
  int64_t length = RequestLength(r);
  auto rep = gatewayRequest(SteadyTime::max(), r, host, r.body.get(), length);
  if (!rep) {
    audit("mitm-error", {{"host", host}, {"path", auditPath(r.path)}, {"stage", "gateway"}});
    httpd::WriteError(w, 502, "gateway unavailable");
    return;
  }
  writeReplyHeader(w, *rep);
  audit("mitm-forward", {{"host", host},
                         {"path", auditPath(r.path)},
                         {"method", r.method},
                         {"status", rep->status},
                         {"req_bytes", length},
                         {"ms", msSince(start)}});
  if (!copyStream(w, *rep->body).complete) w.Abort();
}

}  // namespace varnox::proxy

namespace varnox::proxy {

namespace {

// The bridge's view of the server: the gateway road for each message, and the audit stream.
class BridgeHooks : public WsBridgeHost {
 public:
  BridgeHooks(Server& s, const httpd::Request& r) : s_(s), r_(r) {}
  Result<GatewayAnswer> GatewayPost(const WsUpgrade& up, std::string_view host, const httpd::Headers& headers,
                                    std::string body, std::chrono::steady_clock::time_point deadline) override {
    httpd::Request post;
    post.method = "POST";
    post.target = r_.target;
    post.path = up.path;
    post.raw_query = up.raw_query;
    post.host = r_.host;
    post.headers = headers;
    auto len = static_cast<int64_t>(body.size());
    httpd::StringBody b(std::move(body));
    auto rep = s_.gatewayRequest(deadline, post, host, &b, len);
    if (!rep) return Fail(rep.error());
    return GatewayAnswer{rep->status, std::move(rep->body)};
  }
  void Audit(std::string_view event, Json fields) override { s_.audit(event, std::move(fields)); }

 private:
  Server& s_;
  const httpd::Request& r_;
};

}  // namespace

void Server::bridgeWebSocket(ProxyResponseWriter& w, httpd::Request& r, const std::string& host) {
  auto start = std::chrono::steady_clock::now();
  if (TrimSpace(r.headers.Get("Sec-WebSocket-Key")).empty()) {
    httpd::WriteError(w, 400, "not a websocket handshake");
    return;
  }
  auto conn = w.Hijack();
  if (!conn) {
    audit("mitm-ws-unsupported", {{"host", host}, {"path", auditPath(r.path)}, {"stage", "hijack"}});
    return;
  }
  WsUpgrade up{r.path, r.raw_query, r.headers};
  BridgeHooks hooks(*this, r);
  runWebSocketBridge(**conn, up, host, auditPath(r.path), hooks, start);
  (*conn)->Close();
}

}  // namespace varnox::proxy
