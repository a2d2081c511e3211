#include "gateway/server.h"

#include <arpa/inet.h>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "gateway/audit_queue.h"
#include "gateway/https_client.h"
#include "gateway/internal.h"
#include "gateway/token.h"
#include "vxault/vxault.h"

namespace varnox::gateway {

namespace {

constexpr int kFailMax = 30;
constexpr auto kFailWindow = std::chrono::seconds(60);
constexpr const char* kAuthKey = "auth";

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  std::unique_ptr<Server> s(new Server());
  if (cfg.Listen.empty()) cfg.Listen = kDefaultListen;
  (void)loadMasks();
  s->failLim_ = std::make_unique<FailLimiter>(kFailMax, kFailWindow);
  if (cfg.MaxBody <= 0) cfg.MaxBody = kDefaultMaxBody;
  cfg.RequireAuth = true;
  if (!cfg.Token.empty()) {
    s->token_ = cfg.Token;
  } else {
    auto t = ResolveToken(cfg.WarnTo);
    if (!t) return Fail(t.error());
    s->token_ = std::move(*t);
  }
  if (!cfg.RootCAFile.empty()) {
    auto tls = TransportWithExtraCA(cfg.RootCAFile);
    if (!tls) return Fail(tls.error());
    auto t = NewPooledTransport(std::move(*tls));
    if (!t) return Fail(t.error());
    s->transport_ = std::move(*t);
  }
  s->cfg_ = std::move(cfg);
  return s;
}

void Server::audit(const std::string& event, Json rec) const {
  if (!rec.is_object()) rec = Json::object();
  rec["event"] = event;
  rec["ts"] = RFC3339NanoUTC(Now());
  std::string path = cfg_.AuditPath.empty() ? vxault::Root() + "/audit/gateway.jsonl" : cfg_.AuditPath;
  QueueAudit(path, std::move(rec));
}

bool isLoopbackHost(std::string_view host) {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) h = h.substr(0, colon);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  std::string s(h);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool Server::auth(const httpd::Request& r) const {
  std::string authz = r.headers.Get("Authorization");
  if (checkConst(authz, "Bearer ", token_)) return true;
  if (checkConst(r.headers.Get("X-Api-Key"), "", token_)) return true;
  if (checkConst(r.headers.Get("Api-Key"), "", token_)) return true;
  std::string_view v = authz;
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return IsScopedToken(v) && ParseScopedToken(token_, v).has_value();
}

void Server::frontDoor(httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& routes) {
  if (!isLoopbackHost(r.host)) {
    audit("denied-host", Json{{"host", maskText(r.host)}, {"remote", r.remote}});
    httpd::WriteError(w, 403, "forbidden host");
    return;
  }
  if (r.path != "/healthz") {
    if (!auth(r)) {
      if (failLim_->Allow(kAuthKey)) {
        failLim_->Fail(kAuthKey);
        audit("auth-fail", Json{{"path", auditPathText(r.path)}, {"remote", r.remote}});
        httpd::WriteError(w, 401, "unauthorized");
      } else {
        audit("auth-ratelimited", Json{{"remote", r.remote}});
        httpd::WriteError(w, 429, "too many auth failures");
      }
      return;
    }
    failLim_->Clear(kAuthKey);
    r.body = std::make_unique<httpd::CappedBody>(std::move(r.body), cfg_.MaxBody);
  }
  routes(r, w);
}

httpd::Handler Server::Handler() {
  httpd::Handler project = cfg_.Project;
  httpd::Handler routes = [this, project](httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.path == "/healthz") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("Content-Length", "2");
      w.WriteHeader(200);
      w.Write("ok");
      return;
    }
    if (project && (r.path == "/session" || r.path == "/file" || r.path == "/settle")) {
      project(r, w);
      return;
    }
    handleUp(r, w);
  };
  return [this, routes](httpd::Request& r, httpd::ResponseWriter& w) { frontDoor(r, w, routes); };
}

Status Server::ListenAndServe() {
  auto ln = httpd::Server::Listen(cfg_.Listen);
  if (!ln) return Fail(ln.error());
  if (!(*ln)->Loopback()) {
    (*ln)->Close();
    return Fail(Sprintf("gateway: 拒绝非 loopback 监听 %s", cfg_.Listen));
  }
  httpd::Server* srv;
  {
    std::lock_guard lk(mu_);
    ln_ = std::move(*ln);
    srv = ln_.get();
  }
  audit("listen", Json{{"addr", cfg_.Listen}});
  return srv->Serve(Handler());
}

std::string Server::BoundAddr() const {
  std::lock_guard lk(mu_);
  return ln_ ? ln_->Addr() : "";
}

void Server::Shutdown() {
  httpd::Server* srv;
  {
    std::lock_guard lk(mu_);
    srv = ln_.get();
  }
  if (srv) srv->Close();
}

}  // namespace varnox::gateway
