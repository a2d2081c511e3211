#include "gateway/transport.h"

#include <sys/socket.h>
#include <zlib.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/workpool.h"
#include "gateway/https_client.h"
#include "httpd/fiber.h"
#include "httpd/httpd.h"

namespace varnox::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kDialLimit = std::chrono::minutes(5);  // resolve, connect and handshake
constexpr size_t kAnswerHeadLimit = 1 << 20;
constexpr size_t kAnswerReadRoom = 16 << 10;  // a TLS record's worth

// One loop thread drives the dials (connect and handshake) of every upstream connection; the
// exchanges then run synchronously on the request's thread. With one io_context for all of
// them a connection costs its socket, not an event queue, its descriptors and a resolver
// thread of its own.
asio::io_context& dialLoop() {
  static asio::io_context* ioc = [] {
    auto* c = new asio::io_context(1);  // lives as long as the process, as its thread does
    std::thread([c] {
      auto guard = asio::make_work_guard(*c);
      for (;;) {
        try {
          c->run();
        } catch (...) {
          // a handler that throws must not end the loop every dial waits on
        }
      }
    }).detach();
    return c;
  }();
  return *ioc;
}

struct Conn {
  // The socket's context when a fiber dialled it, kept for as long as the socket (so it is
  // declared first, to go last).
  std::shared_ptr<asio::io_context> loop_keep;
  std::unique_ptr<TLSStream> tls;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idle_since;
  // The loop the connection was dialled on, when a fiber dialled it: its exchanges then
  // suspend the fiber of that loop. Null: they block the calling thread.
  asio::io_context* loop = nullptr;

  // Runs an exchange step: async(yield) on this connection's own fiber, else sync().
  template <class Sync, class Async>
  void io(Sync&& sync, Async&& async) {
    httpd::Fiber* f = httpd::CurrentFiber();
    if (loop && f && &f->ioc() == loop)
      f->Wait(async);
    else
      sync();
  }

  int fd() { return beast::get_lowest_layer(*tls).socket().native_handle(); }
  void close() {
    boost::system::error_code ec;
    if (!tls) return;
    beast::get_lowest_layer(*tls).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*tls).close();
  }
};

using Parser = http::response_parser<http::buffer_body>;

class Pool : public Transport, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::shared_ptr<TLSClientConfig> tls) : tls_(std::move(tls)) {}
  Result<UpstreamResponse> RoundTrip(UpstreamRequest& req) override;

  void PutIdle(const std::string& key, std::unique_ptr<Conn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // The cap counts a host's idle connections on every loop together.
    size_t& held = idleOfHost_[hostOf(key)];
    if (held >= MaxIdlePerHost()) {
      c->close();
      return;
    }
    ++held;
    idle_[key].push_back(std::move(c));
    if (!janitor_) {
      janitor_ = true;
      std::weak_ptr<Pool> weak = shared_from_this();
      std::thread([weak] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          auto p = weak.lock();
          if (!p) return;
          p->dropExpired();
        }
      }).detach();
    }
  }

 private:
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());  // the most recently used is the likeliest alive
      it->second.pop_back();
      --idleOfHost_[hostOf(key)];
      if (now - c->idle_since < kIdleTimeout) return c;
      c->close();
    }
    return nullptr;
  }
  void dropExpired() {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto& [key, q] : idle_)
      idleOfHost_[hostOf(key)] -= std::erase_if(q, [&](std::unique_ptr<Conn>& c) {
        if (now - c->idle_since < kIdleTimeout) return false;
        c->close();
        return true;
      });
  }
  // A pool key without the loop it may name ("<loop> https://host:port").
  static std::string hostOf(std::string_view key) {
    size_t sp = key.find(' ');
    return std::string(sp == std::string_view::npos ? key : key.substr(sp + 1));
  }

  Result<std::unique_ptr<Conn>> dial(const UpstreamRequest& req, httpd::Fiber* fiber) {
    auto c = std::make_unique<Conn>();
    auto port = static_cast<uint16_t>(req.port ? req.port : 443);
    auto deadline = std::chrono::steady_clock::now() + kDialLimit;
    if (fiber) {
      auto s = ConnectTLSOnFiber(*fiber, *tls_, req.host, port, deadline);
      if (!s) return Fail(s.error());
      c->tls = std::move(*s);
      c->loop = &fiber->ioc();
      c->loop_keep = fiber->shared_ioc();
      return c;
    }
    auto s = ConnectTLSOn(dialLoop(), *tls_, req.host, port, deadline);
    if (!s) return Fail(s.error());
    c->tls = std::move(*s);
    // The dial ran asynchronously, which left the descriptor non-blocking: the exchanges are
    // synchronous, and on a blocking descriptor a read is one system call instead of a failed
    // read, a poll and a read again.
    boost::system::error_code ec;
    beast::get_lowest_layer(*c->tls).socket().native_non_blocking(false, ec);
    return c;
  }

  std::shared_ptr<TLSClientConfig> tls_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
  std::map<std::string, size_t> idleOfHost_;
  bool janitor_ = false;
};

// The answer's body as it arrives; the connection goes back to the pool only after a whole,
// reusable answer, and is closed otherwise.
class AnswerBody : public httpd::Body {
 public:
  AnswerBody(std::shared_ptr<Pool> pool, std::string key, std::unique_ptr<Conn> c, std::unique_ptr<Parser> p,
             std::shared_ptr<httpd::Cancel> cancel, int cancel_id)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        c_(std::move(c)),
        p_(std::move(p)),
        cancel_(std::move(cancel)),
        cancel_id_(cancel_id) {}
  ~AnswerBody() override { finish(false); }

  Result<size_t> Read(char* out, size_t n) override {
    if (!c_) return size_t{0};
    while (!p_->is_done()) {
      auto& b = p_->get().body();
      b.data = out;
      b.size = n;
      boost::system::error_code ec;
      c_->io([&] { http::read_some(*c_->tls, c_->buf, *p_, ec); },
             [&](asio::yield_context& y) { http::async_read_some(*c_->tls, c_->buf, *p_, y[ec]); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        finish(false);
        return Fail(Error("gateway: 读上游应答失败: " + ec.message()));
      }
      size_t got = n - b.size;
      if (got > 0) return got;
    }
    finish(true);
    return size_t{0};
  }

 private:
  void finish(bool whole) {
    if (!c_) return;
    if (cancel_) cancel_->Forget(cancel_id_);
    bool cancelled = cancel_ && cancel_->Fired();
    if (whole && !cancelled && p_->keep_alive())
      pool_->PutIdle(key_, std::move(c_));
    else
      c_->close();
    c_.reset();
  }

  std::shared_ptr<Pool> pool_;
  std::string key_;
  std::unique_ptr<Conn> c_;
  std::unique_ptr<Parser> p_;
  std::shared_ptr<httpd::Cancel> cancel_;
  int cancel_id_;
};

// A gzip answer decoded as it streams.
class GunzipBody : public httpd::Body {
 public:
  explicit GunzipBody(std::unique_ptr<httpd::Body> inner) : inner_(std::move(inner)) {
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GunzipBody() override {
    if (ok_) inflateEnd(&zs_);
  }
  Result<size_t> Read(char* out, size_t n) override {
    if (!ok_) return Fail(Error("gzip: 初始化解码器失败"));
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        auto r = inner_->Read(in_, sizeof in_);
        if (!r) return r;
        if (*r == 0) eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(*r);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        if (zs_.avail_in > 0 || !eof_) {
          // A further member may follow.
          inflateReset(&zs_);
          if (got > 0) return got;
          if (zs_.avail_in == 0 && eof_) {
            done_ = true;
            return size_t{0};
          }
          continue;
        }
        done_ = true;
        return got;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Sprintf("gzip: %s", zs_.msg ? zs_.msg : "invalid stream"));
      if (got > 0) return got;
      if (eof_ && zs_.avail_in == 0) {
        // An empty body after the last member ends cleanly; anything else was cut.
        if (zs_.total_in == 0) return size_t{0};
        return Fail(Error("gzip: unexpected EOF"));
      }
    }
  }

 private:
  std::unique_ptr<httpd::Body> inner_;
  z_stream zs_{};
  bool ok_ = false, eof_ = false, done_ = false;
  char in_[16384];
};

Result<UpstreamResponse> Pool::RoundTrip(UpstreamRequest& req) {
  if (LowerASCII(req.scheme) != "https") return Fail(Sprintf("gateway: 不支持的上游协议 %q", req.scheme));
  // A fiber's connections stay on its loop: the key names the loop too.
  httpd::Fiber* fiber = httpd::CurrentFiber();
  std::string key = Sprintf("%s://%s:%d", req.scheme, req.host, req.port ? req.port : 443);
  if (fiber) key = std::to_string(reinterpret_cast<uintptr_t>(&fiber->ioc())) + " " + key;
  http::verb verb = http::string_to_verb(req.method);
  bool askedGzip = !req.headers.Has("Accept-Encoding");
  const std::string head = UpstreamRequestHead(req, askedGzip);

  for (int attempt = 0;; ++attempt) {
    if (req.cancel && req.cancel->Fired()) return Fail(Error("gateway: 客户端已断开"));
    auto conn = takeIdle(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = dial(req, fiber);
      if (!d) return Fail(d.error());
      conn = std::move(*d);
    }
    int fd = conn->fd();
    int cancel_id = 0;
    if (req.cancel) cancel_id = req.cancel->OnFire([fd] { ::shutdown(fd, SHUT_RDWR); });
    auto forget = [&] {
      if (req.cancel) req.cancel->Forget(cancel_id);
    };

    boost::system::error_code ec;
    conn->buf.reserve(kAnswerReadRoom);  // an answer of common size in one read, relayed in one write
    if (head.empty()) {
      http::request<http::string_body> msg = BeastUpstreamRequest(req, askedGzip);
      conn->io([&] { http::write(*conn->tls, msg, ec); },
               [&](asio::yield_context& y) { http::async_write(*conn->tls, msg, y[ec]); });
    } else {
      // One buffer: the TLS layer seals it in as few records as it can. Never head and body as
      // two: once the head is out, asio's two-buffer write passes its empty rest first, and
      // beast's ssl_stream (1.81) then writes nothing of a body over 16 KiB, so the write
      // ends short yet succeeds (a blocking one spins).
      std::string wire;
      wire.reserve(head.size() + req.body.size());
      wire.append(head).append(req.body);
      conn->io([&] { asio::write(*conn->tls, asio::buffer(wire), ec); },
               [&](asio::yield_context& y) { asio::async_write(*conn->tls, asio::buffer(wire), y[ec]); });
    }
    auto p = std::make_unique<Parser>();
    p->header_limit(kAnswerHeadLimit);
    p->body_limit(boost::none);
    if (verb == http::verb::head) p->skip(true);
    if (!ec) {
      for (;;) {
        conn->io([&] { http::read_header(*conn->tls, conn->buf, *p, ec); },
                 [&](asio::yield_context& y) { http::async_read_header(*conn->tls, conn->buf, *p, y[ec]); });
        if (ec) break;
        int st = p->get().result_int();
        if (st >= 100 && st < 200 && st != 101) {  // interim answers are passed over
          p = std::make_unique<Parser>();
          p->header_limit(kAnswerHeadLimit);
          p->body_limit(boost::none);
          continue;
        }
        break;
      }
    }
    if (ec) {
      forget();
      conn->close();
      bool cancelled = req.cancel && req.cancel->Fired();
      // A pooled connection the vendor closed meanwhile fails before any answer byte: once more.
      if (reused && attempt == 0 && !cancelled) continue;
      if (cancelled) return Fail(Error("gateway: 客户端已断开"));
      return Fail(Error("gateway: 上游请求失败: " + ec.message()));
    }

    UpstreamResponse res;
    res.status = p->get().result_int();
    for (const auto& f : p->get()) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
    std::unique_ptr<httpd::Body> body =
        std::make_unique<AnswerBody>(shared_from_this(), key, std::move(conn), std::move(p), req.cancel, cancel_id);
    if (askedGzip && LowerASCII(TrimSpace(res.headers.Get("Content-Encoding"))) == "gzip") {
      body = std::make_unique<GunzipBody>(std::move(body));
      res.headers.Del("Content-Encoding");
      res.headers.Del("Content-Length");
    }
    res.body = std::move(body);
    return res;
  }
}

}  // namespace

size_t MaxIdlePerHost() {
  static const size_t cap = httpd::kRequestsPerLoop * static_cast<size_t>(std::max(1, UsableCores()));
  return cap;
}

http::request<http::string_body> BeastUpstreamRequest(const UpstreamRequest& req, bool askedGzip) {
  http::verb verb = http::string_to_verb(req.method);
  http::request<http::string_body> msg;
  if (verb == http::verb::unknown)
    msg.method_string(req.method);
  else
    msg.method(verb);
  msg.target(req.target);
  msg.version(11);
  for (const auto& f : req.headers.fields()) msg.insert(f.name, f.value);
  msg.set(http::field::host, req.host_header);
  if (askedGzip) msg.set(http::field::accept_encoding, "gzip");
  msg.body() = req.body;
  msg.content_length(req.body.size());
  if (req.body.empty() && (verb == http::verb::get || verb == http::verb::head)) msg.erase(http::field::content_length);
  return msg;
}

std::string UpstreamRequestHead(const UpstreamRequest& req, bool askedGzip) {
  std::string head;
  head.reserve(256 + req.target.size());
  http::verb verb = http::string_to_verb(req.method);
  // A known method goes by its own spelling, as beast writes it.
  std::string_view method = req.method;
  if (verb != http::verb::unknown) {
    auto known = http::to_string(verb);
    method = std::string_view(known.data(), known.size());
  }
  head.append(method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  for (const auto& f : req.headers.fields()) {
    if (EqualFoldASCII(f.name, "Transfer-Encoding")) return "";
    if (EqualFoldASCII(f.name, "Host") || EqualFoldASCII(f.name, "Content-Length") ||
        (askedGzip && EqualFoldASCII(f.name, "Accept-Encoding")))
      continue;  // set below, last
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  head.append("Host: ").append(req.host_header).append("\r\n");
  if (askedGzip) head.append("Accept-Encoding: gzip\r\n");
  if (!(req.body.empty() && (verb == http::verb::get || verb == http::verb::head)))
    head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  head.append("\r\n");
  return head;
}

Result<std::shared_ptr<Transport>> NewPooledTransport(std::shared_ptr<TLSClientConfig> tls) {
  if (!tls) {
    auto sys = TLSClientConfig::System();
    if (!sys) return Fail(sys.error());
    tls = std::move(*sys);
  }
  return std::shared_ptr<Transport>(std::make_shared<Pool>(std::move(tls)));
}

Result<std::shared_ptr<Transport>> DefaultTransport() {
  static std::mutex mu;
  static std::shared_ptr<Transport> t;
  std::lock_guard lk(mu);
  if (!t) {
    auto made = NewPooledTransport();
    if (!made) return Fail(made.error());
    t = std::move(*made);
  }
  return t;
}

}  // namespace varnox::gateway
