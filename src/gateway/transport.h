// The upstream side of the gateway: one round trip to a vendor, the answer's body streamed.
// The gateway's transport keeps a keep-alive pool per scheme, host and port, asks for gzip
// and decodes a gzip answer on its own, and abandons a call (closing that connection) when
// the client's request is cancelled. The intercepting proxy reuses it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "httpd/httpd.h"

namespace varnox::gateway {

struct UpstreamRequest {
  std::string method;
  std::string scheme;       // "http" or "https"
  std::string host;         // name or address, without brackets
  int port = 0;             // 0: the scheme's
  std::string host_header;  // the Host sent
  std::string target;       // encoded path and query
  httpd::Headers headers;
  std::string body;
  std::shared_ptr<httpd::Cancel> cancel;  // none: never cancelled
};

struct UpstreamResponse {
  int status = 0;
  httpd::Headers headers;
  std::unique_ptr<httpd::Body> body;  // never null on success
};

// The request head RoundTrip sends (askedGzip: it asks for gzip itself): the method, the
// target, HTTP/1.1, the fields in order with Host, Accept-Encoding when asked and
// Content-Length (none for a GET or HEAD without a body) put last in place of any the
// fields had. Empty when a field asks for Transfer-Encoding: that message goes the general way.
std::string UpstreamRequestHead(const UpstreamRequest& req, bool askedGzip);

// The message RoundTrip gives beast's serializer for a request whose head UpstreamRequestHead
// leaves to it; both ways write the same bytes for any other request.
boost::beast::http::request<boost::beast::http::string_body> BeastUpstreamRequest(const UpstreamRequest& req,
                                                                                  bool askedGzip);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<UpstreamResponse> RoundTrip(UpstreamRequest& req) = 0;
};

class TLSClientConfig;

// Idle connections kept per scheme, host and port: as many as the gateway's server may have
// requests in flight (so a steady load never closes a connection only to dial it again);
// and how long one may stay idle.
size_t MaxIdlePerHost();
inline constexpr std::chrono::seconds kIdleTimeout{90};

// The pooled HTTPS transport over the TLS settings (the system roots when tls is null).
Result<std::shared_ptr<Transport>> NewPooledTransport(std::shared_ptr<TLSClientConfig> tls = nullptr);
// The platform's default upstream transport: pooled, system roots; made once.
Result<std::shared_ptr<Transport>> DefaultTransport();

}  // namespace varnox::gateway
