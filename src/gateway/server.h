// The gateway server: its settings, the front door every request passes (loopback Host,
// machine or project-scoped token with the failure limiter, body cap), the routes (/healthz,
// the project API, the model request road) and its audit stream gateway.jsonl.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/url/url_view.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/warnings.h"
#include "gateway/faillimiter.h"
#include "gateway/transport.h"
#include "httpd/httpd.h"

namespace varnox::gateway {

inline constexpr int64_t kDefaultMaxBody = 8 << 20;
inline constexpr const char* kDefaultListen = "127.0.0.1:9999";

struct Config {
  std::string Listen;
  std::string Upstream;
  int64_t MaxBody = 0;
  bool RequireAuth = false;
  std::string Token;
  std::string AuditPath;
  bool DisableMask = false;
  httpd::Handler Project;
  std::string RootCAFile;
  // Where New adds what resolving the machine token went on past.
  Warnings* WarnTo = nullptr;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Config cfg);

  // The routes behind the front door.
  httpd::Handler Handler();
  // Listens on cfg.Listen (loopback only) and serves until serving fails.
  Status ListenAndServe();

  // The bound address once listening ("" before); Shutdown ends serving (tests, serve's drain).
  std::string BoundAddr() const;
  void Shutdown();

  const Config& config() const { return cfg_; }
  const std::string& token() const { return token_; }
  // Replaces the upstream transport (tests).
  void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }
  // The front door's limiter (tests give it their clock).
  FailLimiter& limiter() { return *failLim_; }
  void SetLimiter(std::unique_ptr<FailLimiter> l) { failLim_ = std::move(l); }

  // Appends one event to the audit stream (off the request path).
  void audit(const std::string& event, Json rec = Json()) const;

 private:
  Server() = default;
  void frontDoor(httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& routes);
  bool auth(const httpd::Request& r) const;
  void handleUp(httpd::Request& r, httpd::ResponseWriter& w);

 public:
  // The request for one upstream candidate (the vendor key is set afterwards).
  UpstreamRequest buildUpstreamRequest(const httpd::Request& client, const boost::urls::url_view& u, std::string body,
                                       const std::string& ctOverride) const;

 private:
  Config cfg_;
  mutable std::mutex mu_;  // guards ln_
  std::string token_;
  std::unique_ptr<FailLimiter> failLim_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<httpd::Server> ln_;
};

// The Host value names the loopback (a port and brackets allowed; "localhost" exact).
bool isLoopbackHost(std::string_view host);

}  // namespace varnox::gateway
