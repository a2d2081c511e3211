#include "gateway/https_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "httpd/fiber.h"

namespace varnox::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The text of a TLS failure: the certificate check's own reason when it was the check.
std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) return Sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify));
  return "tls: " + ec.message();
}

// Connection state a caller can cancel from outside the coroutine on a time-out.
struct Dial {
  explicit Dial(asio::io_context& ioc) : resolver(ioc) {}
  tcp::resolver resolver;
  beast::tcp_stream* connecting = nullptr;  // the socket a connect is under way on, if any
  std::unique_ptr<TLSStream> stream;

  // Runs on the dial's own thread. Closing the connecting socket ends its connect now: the
  // kernel would otherwise retry an unanswered SYN for about two minutes.
  void cancel() {
    resolver.cancel();
    if (connecting) connecting->close();
    if (stream) beast::get_lowest_layer(*stream).close();
  }
};

asio::awaitable<Status> handshakeTLS(asio::io_context& ioc, Dial& d, const TLSClientConfig& tls, std::string host,
                                     tcp::resolver::results_type results);

asio::awaitable<Status> dialTLS(asio::io_context& ioc, Dial& d, const TLSClientConfig& tls, std::string host,
                                uint16_t port) {
  auto [rerr, results] = co_await d.resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rerr) co_return Fail(Sprintf("dial tcp: lookup %s: %s", host, rerr.message()));
  co_return co_await handshakeTLS(ioc, d, tls, std::move(host), std::move(results));
}

// Tries each address in turn, then the verified handshake.
asio::awaitable<Status> handshakeTLS(asio::io_context& ioc, Dial& d, const TLSClientConfig& tls, std::string host,
                                     tcp::resolver::results_type results) {
  beast::tcp_stream tcpStream(ioc);
  d.connecting = &tcpStream;
  struct ClearConnecting {
    Dial& d;
    ~ClearConnecting() { d.connecting = nullptr; }
  } clearOnExit{d};
  boost::system::error_code last = asio::error::host_not_found;
  std::string lastAddr;
  bool connected = false;
  for (const auto& entry : results) {
    tcp::endpoint ep = entry.endpoint();
    auto [cerr] = co_await tcpStream.async_connect(ep, kTuple);
    if (!cerr) {
      connected = true;
      break;
    }
    last = cerr;
    lastAddr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                    : ep.address().to_string() + ":" + std::to_string(ep.port());
    if (cerr == asio::error::operation_aborted) break;
    tcpStream.close();
  }
  if (!connected) co_return Fail(Sprintf("dial tcp %s: connect: %s", lastAddr, last.message()));
  boost::system::error_code nd;
  tcpStream.socket().set_option(tcp::no_delay(true), nd);  // a request's last bytes go out at once

  d.connecting = nullptr;
  d.stream = std::make_unique<TLSStream>(std::move(tcpStream), tls.context());
  SSL* ssl = d.stream->native_handle();
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto [herr] = co_await d.stream->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (herr) co_return Fail(tlsErrorText(herr, ssl));
  co_return Ok();
}

// Runs ioc until done is set or the deadline passes; on a time-out cancels and drains.
bool runUntil(asio::io_context& ioc, Clock::time_point deadline, const bool& done, Dial& d) {
  ioc.restart();
  while (!done && Clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
  }
  if (done) return true;
  d.cancel();
  ioc.restart();
  ioc.run();
  return false;
}

std::string timeoutText(std::chrono::milliseconds limit) {
  return Sprintf("timeout: no answer within %dms", static_cast<long long>(limit.count()));
}

std::vector<std::string_view> pemCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t b = pem.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t e = pem.find(kEnd, b);
    if (e == std::string_view::npos) break;
    out.push_back(pem.substr(b, e + kEnd.size() - b));
    pos = e + kEnd.size();
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> TLSClientConfig::baseContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return Fail("gateway: TLS 设置失败");
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // No system pool is an empty pool: the extra roots may still be enough.
  (void)SSL_CTX_set_default_verify_paths(c);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN) != 0) return Fail("gateway: TLS 设置失败");
  ERR_clear_error();
  return ctx;
}

Result<std::shared_ptr<TLSClientConfig>> TLSClientConfig::System() {
  auto ctx = baseContext();
  if (!ctx) return Fail(ctx.error());
  return std::shared_ptr<TLSClientConfig>(new TLSClientConfig(std::move(*ctx)));
}

Result<std::shared_ptr<TLSClientConfig>> TLSClientConfig::WithExtraCA(const std::string& path) {
  auto pem = fsutil::ReadFile(path);
  if (!pem) return Fail(Errorf("gateway: 读 CA 文件失败: %w", pem.error()));
  auto ctx = baseContext();
  if (!ctx) return Fail(ctx.error());
  X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
  int added = 0;
  for (std::string_view block : pemCertificates(*pem)) {
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) continue;  // a block that does not parse is passed over
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) return Fail(Sprintf("gateway: CA 文件里没有可用的证书: %s", path));
  return std::shared_ptr<TLSClientConfig>(new TLSClientConfig(std::move(*ctx)));
}

Result<std::unique_ptr<TLSStream>> ConnectTLS(asio::io_context& ioc, const TLSClientConfig& tls, std::string_view host,
                                              uint16_t port, Clock::time_point deadline) {
  Dial d(ioc);
  bool done = false;
  std::optional<Status> result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        result = co_await dialTLS(ioc, d, tls, std::string(host), port);
        done = true;
      },
      asio::detached);
  if (!runUntil(ioc, deadline, done, d)) return Fail("timeout: connection not ready before the deadline");
  if (!*result) return Fail(result->error());
  return std::move(d.stream);
}

Result<std::unique_ptr<TLSStream>> ConnectTLSOn(asio::io_context& running, const TLSClientConfig& tls,
                                                std::string_view host, uint16_t port, Clock::time_point deadline) {
  struct Shared {
    explicit Shared(asio::io_context& ioc) : d(ioc) {}
    Dial d;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  auto sh = std::make_shared<Shared>(running);
  // The lookup runs here, on the caller's thread: a slow name server holds up this dial only.
  boost::system::error_code rerr;
  auto results = sh->d.resolver.resolve(std::string(host), std::to_string(port), rerr);
  if (rerr) return Fail(Sprintf("dial tcp: lookup %s: %s", host, rerr.message()));
  asio::co_spawn(
      running,
      [sh, &running, &tls, h = std::string(host), results]() -> asio::awaitable<void> {
        Status st = co_await handshakeTLS(running, sh->d, tls, h, results);
        std::lock_guard lk(sh->mu);
        sh->result = std::move(st);
        sh->cv.notify_all();
      },
      asio::detached);
  std::unique_lock lk(sh->mu);
  if (!sh->cv.wait_until(lk, deadline, [&] { return sh->result.has_value(); })) {
    asio::post(running, [sh] { sh->d.cancel(); });
    sh->cv.wait(lk, [&] { return sh->result.has_value(); });
    return Fail("timeout: connection not ready before the deadline");
  }
  if (!*sh->result) return Fail(sh->result->error());
  return std::move(sh->d.stream);
}

Result<std::unique_ptr<TLSStream>> ConnectTLSOnFiber(httpd::Fiber& f, const TLSClientConfig& tls, std::string_view host,
                                                     uint16_t port, Clock::time_point deadline) {
  auto& ioc = f.ioc();
  struct Shared {
    explicit Shared(asio::io_context& c) : d(c) {}
    Dial d;
    bool timed_out = false;
  };
  auto sh = std::make_shared<Shared>(ioc);
  asio::steady_timer timer(ioc, deadline);
  timer.async_wait([sh](boost::system::error_code ec) {
    if (ec) return;
    sh->timed_out = true;
    sh->d.cancel();
  });
  boost::system::error_code rerr;
  tcp::resolver::results_type results;
  f.Wait([&](asio::yield_context& y) {
    results = sh->d.resolver.async_resolve(std::string(host), std::to_string(port), y[rerr]);
  });
  Status st = Ok();
  if (!rerr && !sh->timed_out)
    f.Wait([&](asio::yield_context& y) {
      // The handshake is a coroutine of the loop; the fiber waits for its end as for any
      // operation (a yield on the coroutine's own completion would rethrow a null exception).
      boost::system::error_code ignored;
      auto token = y[ignored];
      asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [&](auto handler) {
            asio::co_spawn(
                ioc,
                [&]() -> asio::awaitable<void> {
                  st = co_await handshakeTLS(ioc, sh->d, tls, std::string(host), results);
                },
                [&st, h = std::move(handler)](std::exception_ptr e) mutable {
                  if (e) st = Fail("tls: handshake failed");
                  std::move(h)(boost::system::error_code{});
                });
          },
          token);
    });
  timer.cancel();
  if (sh->timed_out) return Fail("timeout: connection not ready before the deadline");
  if (rerr) return Fail(Sprintf("dial tcp: lookup %s: %s", host, rerr.message()));
  if (!st) return Fail(st.error());
  return std::move(sh->d.stream);
}

Result<HTTPSResponse> HTTPSExchange(const HTTPSRequest& req, const TLSClientConfig* tls) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string verb = method.substr(0, 1) + LowerASCII(method.substr(1));
  auto wrap = [&](const std::string& cause) { return Error(Sprintf("%s %q: %s", verb, req.url, cause)); };

  auto parsed = boost::urls::parse_uri(std::string_view(req.url));
  if (!parsed) return Fail(wrap("invalid URL"));
  if (LowerASCII(parsed->scheme()) != "https") return Fail(wrap("unsupported protocol scheme"));
  std::string host;
  if (parsed->host_type() == boost::urls::host_type::ipv6)
    host = parsed->host_ipv6_address().to_string();
  else
    host = parsed->host_address();
  if (host.empty()) return Fail(wrap("no host in request URL"));
  uint16_t port = parsed->has_port() ? parsed->port_number() : 443;
  if (parsed->has_port() && port == 0) return Fail(wrap("invalid port"));
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string hostHeader(parsed->encoded_host_and_port());

  std::shared_ptr<TLSClientConfig> system;
  if (!tls) {
    auto s = TLSClientConfig::System();
    if (!s) return Fail(s.error());
    system = *s;
    tls = system.get();
  }

  http::verb hv = http::string_to_verb(method);
  if (hv == http::verb::unknown) return Fail(wrap("invalid method"));
  http::request<http::string_body> out{hv, target, 11};
  out.set(http::field::host, hostHeader);
  for (const auto& [k, v] : req.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return Fail(wrap("invalid header field"));
    out.insert(k, v);
  }
  out.set(http::field::connection, "close");
  out.body() = req.body;
  if (!req.body.empty() || hv == http::verb::post || hv == http::verb::put) out.prepare_payload();

  asio::io_context ioc;
  Dial d(ioc);
  bool done = false;
  std::optional<Result<HTTPSResponse>> result;
  Clock::time_point deadline = Clock::now() + req.timeout;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto finish = [&](Result<HTTPSResponse> r) {
          result = std::move(r);
          done = true;
        };
        Status dialed = co_await dialTLS(ioc, d, *tls, host, port);
        if (!dialed) {
          finish(Fail(dialed.error()));
          co_return;
        }
        auto [werr, wn] = co_await http::async_write(*d.stream, out, kTuple);
        if (werr) {
          finish(Fail(Error(werr.message())));
          co_return;
        }
        beast::flat_buffer buf;
        http::response_parser<http::buffer_body> p;
        p.header_limit(64 * 1024);
        p.body_limit(boost::none);
        if (hv == http::verb::head) p.skip(true);
        auto [herr, hn] = co_await http::async_read_header(*d.stream, buf, p, kTuple);
        if (herr) {
          finish(Fail(Error(herr == http::error::end_of_stream ? "EOF" : herr.message())));
          co_return;
        }
        HTTPSResponse resp;
        resp.status = static_cast<int>(p.get().result_int());
        for (const auto& f : p.get()) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::vector<char> chunk(64 * 1024);
        while (!p.is_done()) {
          p.get().body().data = chunk.data();
          p.get().body().size = chunk.size();
          auto [rerr, rn] = co_await http::async_read(*d.stream, buf, p, kTuple);
          if (rerr == http::error::need_buffer) rerr = {};
          if (rerr) {
            finish(Fail(Error(rerr.message())));
            co_return;
          }
          size_t got = chunk.size() - p.get().body().size;
          size_t room = req.max_body - std::min(req.max_body, resp.body.size());
          resp.body.append(chunk.data(), std::min(got, room));
          if (got > room || (resp.body.size() >= req.max_body && !p.is_done())) {
            resp.truncated = true;
            break;
          }
        }
        finish(std::move(resp));
      },
      asio::detached);
  if (!runUntil(ioc, deadline, done, d)) return Fail(wrap(timeoutText(req.timeout)));
  if (!*result) return Fail(wrap(result->error().message()));
  return std::move(**result);
}

}  // namespace varnox::gateway
