// The gateway's upstream HTTPS client: TLS 1.2 or later, SNI and a host-name check, the
// system roots (OpenSSL's default verify paths, so SSL_CERT_FILE selects them) plus, when
// asked, every certificate of a PEM file, ALPN http/1.1, each resolved address tried in turn,
// no proxies from the environment and no redirects followed. ConnectTLS gives a verified
// stream that a caller drives itself (the request road pools and streams on it); HTTPSExchange
// is one whole request and answer under one time limit (model lists, provider probes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/error.h"

namespace varnox::httpd {
class Fiber;
}

namespace varnox::gateway {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// The trust and protocol settings every upstream connection is made with.
class TLSClientConfig {
 public:
  // The system roots alone.
  static Result<std::shared_ptr<TLSClientConfig>> System();
  // The system roots (none when they cannot be loaded) plus every certificate of the PEM file
  // at path: "gateway: 读 CA 文件失败: %w" when it cannot be read, "gateway: CA 文件里没有可用的证书: %s"
  // when it holds none.
  static Result<std::shared_ptr<TLSClientConfig>> WithExtraCA(const std::string& path);

  boost::asio::ssl::context& context() const { return *ctx_; }

 private:
  explicit TLSClientConfig(std::unique_ptr<boost::asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
  static Result<std::unique_ptr<boost::asio::ssl::context>> baseContext();
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// TransportWithExtraCA's settings: the upstream TLS of the gateway (Config.RootCAFile) and of
// the intercepting proxy.
inline Result<std::shared_ptr<TLSClientConfig>> TransportWithExtraCA(const std::string& path) {
  return TLSClientConfig::WithExtraCA(path);
}

// Resolves host, tries each address in turn and completes a verified TLS handshake for host
// (SNI, certificate chain to a trusted root, name check, ALPN http/1.1), all before deadline.
// Runs ioc until then; the stream belongs to ioc.
Result<std::unique_ptr<TLSStream>> ConnectTLS(boost::asio::io_context& ioc, const TLSClientConfig& tls,
                                              std::string_view host, uint16_t port, Clock::time_point deadline);
// The same on an io_context that another thread keeps running (many connections share it):
// the name is looked up on the calling thread, which then waits for the handshake until
// deadline.
Result<std::unique_ptr<TLSStream>> ConnectTLSOn(boost::asio::io_context& running, const TLSClientConfig& tls,
                                                std::string_view host, uint16_t port, Clock::time_point deadline);

// The same on the calling fiber's loop: the lookup and the handshake suspend only the fiber;
// the stream belongs to the fiber's loop.
Result<std::unique_ptr<TLSStream>> ConnectTLSOnFiber(httpd::Fiber& f, const TLSClientConfig& tls, std::string_view host,
                                                     uint16_t port, Clock::time_point deadline);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPSRequest {
  std::string method = "GET";
  std::string url;  // https only
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  size_t max_body = 4 << 20;                 // a longer answer body is cut here
};

struct HTTPSResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool truncated = false;  // the answer's body went on past max_body
};

// One request over a fresh connection; a 3xx answer is returned as it is. Errors read
// `Get "<url>": <cause>`. tls null: the system roots.
Result<HTTPSResponse> HTTPSExchange(const HTTPSRequest& req, const TLSClientConfig* tls = nullptr);

}  // namespace varnox::gateway
