#include "proxy/upstream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <poll.h>

#include <optional>
#include <sstream>

#include "base/strfmt.h"
#include "proxy/http1.h"

namespace varnox::proxy {

namespace {

using RespParser = http::response_parser<http::buffer_body>;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool isClientFraming(std::string_view name) {
  return ieq(name, "Host") || ieq(name, "Content-Length") || ieq(name, "Transfer-Encoding") || ieq(name, "Connection");
}

bool isIPLiteral(const std::string& h) {
  unsigned char b[16];
  return inet_pton(AF_INET, h.c_str(), b) == 1 || inet_pton(AF_INET6, h.c_str(), b) == 1;
}

std::string tlsError(const error_code& ec) {
  unsigned long e = ERR_peek_last_error();
  std::string text = ec.message();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// The upstream exchange behind a reply's body: read through, then pooled or closed.
struct Exchange {
  std::unique_ptr<Conn> conn;
  beast::flat_buffer buf;
  std::optional<RespParser> p;
  std::string key;
  bool failed = false;
  bool keepAlive = false;
};

class ReplyBody : public httpd::Body {
 public:
  ReplyBody(std::shared_ptr<UpstreamClient> client, std::unique_ptr<Exchange> x)
      : client_(std::move(client)), x_(std::move(x)) {}
  ~ReplyBody() override {
    if (!x_->failed && x_->p->is_done() && x_->keepAlive && x_->buf.size() == 0) {
      x_->conn->clearDeadline();
      client_->putIdle(std::move(x_->key), std::move(x_->conn));
    } else {
      x_->conn->close();
    }
  }
  Result<size_t> Read(char* out, size_t n) override {
    if (x_->failed) return Fail("unexpected EOF");
    auto r = ReadBodyPiece(*x_->conn, x_->buf, *x_->p, out, n);
    if (!r) x_->failed = true;
    return r;
  }

 private:
  std::shared_ptr<UpstreamClient> client_;
  std::unique_ptr<Exchange> x_;
};

// Nothing may be waiting on an idle connection: data or an end means it is no longer usable.
bool stillIdle(Conn& c, int fd) {
  if (!c.prefix.empty()) return false;
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

}  // namespace

size_t UpstreamClient::idleCount() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void UpstreamClient::putIdle(std::string key, std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    if (idle_.size() >= kMaxIdleConns) {
      drop = std::move(idle_.front().conn);
      idle_.pop_front();
    }
    idle_.push_back(Idle{std::move(key), std::move(c), std::chrono::steady_clock::now()});
  }
  if (drop) drop->close();
}

std::unique_ptr<Conn> UpstreamClient::getIdle(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since > kIdleConnTimeout) {
        stale.push_back(std::move(it->conn));
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        found = std::move(it->conn);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  for (auto& s : stale) s->close();
  return found;
}

Result<std::unique_ptr<Conn>> UpstreamClient::dial(const OutRequest& req) {
  std::string port = req.port.empty() ? (req.scheme == "https" ? "443" : "80") : req.port;
  auto sock = Dial(req.host, port, dialTimeout_);
  if (!sock) return Fail(sock.error());
  if (req.scheme != "https") return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(*sock)));
  auto tls = std::make_unique<TlsConn>(std::move(*sock), "", tls_->context());
  SSL* ssl = tls->ssl();
  if (isIPLiteral(req.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), req.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, req.host.c_str());
    SSL_set1_host(ssl, req.host.c_str());
  }
  tls->setDeadline(std::chrono::steady_clock::now() + dialTimeout_);
  error_code ec;
  tls->stream().handshake(asio::ssl::stream_base::client, ec);
  tls->clearDeadline();
  if (ec) return Fail(Sprintf("tls: %s", tlsError(ec)));
  return std::unique_ptr<Conn>(std::move(tls));
}

Result<UpstreamReply> UpstreamClient::roundTrip(OutRequest& req) {
  std::string port = req.port.empty() ? (req.scheme == "https" ? "443" : "80") : req.port;
  std::string key = req.scheme + "://" + JoinHostPort(req.host, port);

  http::request_header<> h;
  h.version(11);
  h.method_string(req.method);
  h.target(req.target.empty() ? "/" : req.target);
  h.set(http::field::host, req.hostHeader);
  for (const auto& f : req.headers.fields())
    if (!isClientFraming(f.name)) h.insert(f.name, f.value);
  bool bodyExpected = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.length > 0 || (req.length == 0 && bodyExpected)) {
    h.set(http::field::content_length, std::to_string(req.length));
  } else if (req.length < 0) {
    h.set(http::field::transfer_encoding, "chunked");
  }
  std::ostringstream os;
  os << h;
  std::string head = os.str();

  // A pooled connection the upstream closed meanwhile fails before any answer: a request
  // without a body is then sent once more on a fresh connection.
  bool replayable = req.body == nullptr || req.length == 0;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Exchange> x;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      conn = getIdle(key);
      if (conn) {
        int fd = -1;
        SSL* ssl = nullptr;
        if (auto* t = dynamic_cast<TcpConn*>(conn.get())) fd = t->socket().native_handle();
        if (auto* t = dynamic_cast<TlsConn*>(conn.get())) {
          fd = t->stream().next_layer().socket().native_handle();
          ssl = t->ssl();
        }
        if (!stillIdle(*conn, fd) || (ssl != nullptr && SSL_pending(ssl) > 0)) {
          conn->close();
          conn.reset();
        }
      }
      reused = conn != nullptr;
    }
    if (!conn) {
      auto d = dial(req);
      if (!d) return Fail(d.error());
      conn = std::move(*d);
    }
    conn->setDeadline(req.deadline);
    auto fail = [&](std::string why) -> Result<UpstreamReply> {
      conn->close();
      return Fail(std::move(why));
    };
    auto retry = [&] { return reused && replayable && attempt == 0; };
    if (!conn->writeAll(head)) {
      if (retry()) {
        conn->close();
        conn.reset();
        continue;
      }
      return fail("write: broken pipe");
    }
    if (req.body != nullptr && req.length != 0) {
      std::string piece(kRelayChunk, '\0');
      std::string frame;
      int64_t sent = 0;
      for (;;) {
        auto n = req.body->Read(piece.data(), piece.size());
        if (!n) return fail(Sprintf("reading request body: %s", n.error().message()));
        if (*n == 0) break;
        std::string_view data(piece.data(), *n);
        if (req.length >= 0) {
          if (sent + static_cast<int64_t>(*n) > req.length) return fail("http: ContentLength mismatch");
          sent += static_cast<int64_t>(*n);
          if (!conn->writeAll(data)) return fail("write: broken pipe");
        } else {
          frame = Sprintf("%x\r\n", *n);
          frame.append(data);
          frame += "\r\n";
          if (!conn->writeAll(frame)) return fail("write: broken pipe");
        }
      }
      if (req.length >= 0 && sent != req.length) return fail("http: ContentLength mismatch");
      if (req.length < 0 && !conn->writeAll("0\r\n\r\n")) return fail("write: broken pipe");
    }

    x = std::make_unique<Exchange>();
    x->key = key;
    bool again = false;
    for (;;) {
      x->p.emplace();
      if (req.method == "HEAD") x->p->skip(true);
      bool conflict = false;
      auto st = ReadHeader(*conn, x->buf, *x->p, &conflict);
      if (!st) {
        if (x->buf.size() == 0 && retry()) {
          again = true;
          break;
        }
        return fail(st.error().message());
      }
      int status = static_cast<int>(x->p->get().result_int());
      if (status / 100 == 1 && status != 101) {
        // An interim answer: the final one follows.
        char scratch[256];
        while (!x->p->is_done()) {
          auto n = ReadBodyPiece(*conn, x->buf, *x->p, scratch, sizeof scratch);
          if (!n || *n == 0) break;
        }
        continue;
      }
      x->keepAlive = x->p->keep_alive() && !conflict;
      break;
    }
    if (again) {
      conn->close();
      conn.reset();
      continue;
    }
    break;
  }
  UpstreamReply rep;
  auto& m = x->p->get();
  rep.status = static_cast<int>(m.result_int());
  for (const auto& f : m)
    rep.headers.Add(httpd::CanonicalHeaderKey(std::string(f.name_string())), std::string(f.value()));
  if (!x->p->chunked() && x->p->content_length()) rep.content_length = static_cast<int64_t>(*x->p->content_length());
  x->conn = std::move(conn);
  rep.body = std::make_unique<ReplyBody>(shared_from_this(), std::move(x));
  return rep;
}

}  // namespace varnox::proxy
