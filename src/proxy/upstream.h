// The proxy's upstream HTTP client, shared by every road: dials directly (never through a
// proxy of its own), within the dial limit for TCP and for the TLS handshake; keeps up to 32
// idle connections for 60 seconds; asks for no compression and decodes nothing; never
// follows a redirect. The request's framing (Host, Content-Length or chunked) is its own.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/https_client.h"
#include "httpd/httpd.h"
#include "proxy/conn.h"
#include "proxy/server.h"

namespace varnox::proxy {

struct OutRequest {
  std::string method;
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address, no brackets
  std::string port;    // "" = the scheme's
  std::string hostHeader;
  std::string target;      // path and query, encoded
  httpd::Headers headers;  // framing headers among them are ignored
  httpd::Body* body = nullptr;
  int64_t length = 0;                       // -1: unknown, sent chunked
  SteadyTime deadline = SteadyTime::max();  // the whole exchange, the answer's body included
};

class UpstreamClient : public std::enable_shared_from_this<UpstreamClient> {
 public:
  UpstreamClient(std::chrono::nanoseconds dialTimeout, std::shared_ptr<gateway::TLSClientConfig> tls)
      : dialTimeout_(dialTimeout), tls_(std::move(tls)) {}
  Result<UpstreamReply> roundTrip(OutRequest& req);

  // A connection whose answer was read whole goes back to the pool.
  void putIdle(std::string key, std::unique_ptr<Conn> c);
  size_t idleCount();

 private:
  std::unique_ptr<Conn> getIdle(const std::string& key);
  Result<std::unique_ptr<Conn>> dial(const OutRequest& req);

  struct Idle {
    std::string key;
    std::unique_ptr<Conn> conn;
    SteadyTime since;
  };
  std::chrono::nanoseconds dialTimeout_;
  std::shared_ptr<gateway::TLSClientConfig> tls_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace varnox::proxy
