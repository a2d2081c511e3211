#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/memory.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/workpool.h"
#include "httpd/fiber.h"

namespace varnox::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

const Error ErrBodyTooLarge("http: request body too large");

namespace {

constexpr size_t kHeaderLimit = 1 << 20;   // request head, bytes
constexpr size_t kDrainLimit = 256 << 10;  // unread body bytes skipped to keep a connection
constexpr size_t kReadRoom = 16 << 10;     // read buffer of a connection with a request in hand

std::string endpointText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return Sprintf("%s:%d", ip, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return Sprintf("[%s]:%d", ip, ntohs(in6->sin6_port));
}

bool loopbackAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string reasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r.data(), r.size());
}

// Watches client sockets for the peer's close while a handler runs. A connection is added
// once, at its first request, and stays until it ends: a request only names its Cancel under
// the connection's lock, with no system call. The watch is edge-triggered, so a close seen
// between requests is kept and fires the next request's Cancel at once, as a level-triggered
// watch added for that request would.
class ClientWatch {
 public:
  struct Entry {
    std::mutex mu;
    bool hup = false;                 // the peer closed its side
    std::shared_ptr<Cancel> running;  // the Cancel of the request in hand, if any
    uint64_t id = 0;
  };

  ClientWatch() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~ClientWatch() {
    stop_ = true;
    if (ep_ >= 0) {
      int wake[2];
      if (pipe2(wake, O_CLOEXEC) == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake[0], &ev);
        (void)!write(wake[1], "x", 1);
        thread_.join();
        close(wake[0]);
        close(wake[1]);
      } else {
        thread_.detach();
      }
      close(ep_);
    }
  }
  // Null when the socket cannot be watched: its requests then run unwatched.
  std::shared_ptr<Entry> Add(int fd) {
    if (ep_ < 0) return nullptr;
    auto e = std::make_shared<Entry>();
    std::lock_guard lk(mu_);
    e->id = ++next_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = e->id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
    watched_[e->id] = e;
    return e;
  }
  // Before the descriptor closes.
  void Remove(const std::shared_ptr<Entry>& e, int fd) {
    if (!e) return;
    std::lock_guard lk(mu_);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(e->id);
  }
  static void Begin(Entry* e, const std::shared_ptr<Cancel>& c) {
    if (!e) return;
    std::unique_lock lk(e->mu);
    if (e->hup) {
      lk.unlock();
      c->Fire();
      return;
    }
    e->running = c;
  }
  static void End(Entry* e) {
    if (!e) return;
    std::lock_guard lk(e->mu);
    e->running.reset();
  }

 private:
  void loop() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) continue;
        std::shared_ptr<Entry> e;
        {
          std::lock_guard lk(mu_);
          auto it = watched_.find(evs[i].data.u64);
          if (it != watched_.end()) e = it->second;
        }
        if (!e) continue;
        std::shared_ptr<Cancel> c;
        {
          std::lock_guard lk(e->mu);
          e->hup = true;
          c = std::move(e->running);
        }
        if (c) c->Fire();
      }
    }
  }

  int ep_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Entry>> watched_;
};

}  // namespace

Result<size_t> StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(buf, data_.data() + off_, k);
  off_ += k;
  return k;
}

Result<size_t> CappedBody::Read(char* buf, size_t n) {
  if (left_ <= 0) {
    // One byte more than the cap tells a body at the cap from one past it.
    char probe;
    auto r = inner_->Read(&probe, 1);
    if (!r) return r;
    if (*r == 0) return size_t{0};
    return Fail(ErrBodyTooLarge);
  }
  size_t want = std::min<size_t>(n, static_cast<size_t>(left_));
  auto r = inner_->Read(buf, want);
  if (r) left_ -= static_cast<int64_t>(*r);
  return r;
}

void Cancel::Fire() {
  if (fired_.exchange(true)) return;
  // The callbacks run under the lock, so a Forget waits for them: once it returns, the
  // descriptor a callback shuts down may be closed (and its number given to another).
  std::lock_guard lk(mu_);
  for (auto& [id, fn] : fns_) fn();
  fns_.clear();
}

int Cancel::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      fns_.emplace_back(++next_, std::move(fn));
      return next_;
    }
  }
  fn();
  return 0;
}

void Cancel::Forget(int id) {
  std::lock_guard lk(mu_);
  std::erase_if(fns_, [&](const auto& p) { return p.first == id; });
}

void WriteError(ResponseWriter& w, int status, std::string_view phrase) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(phrase.size() + 1));
  w.WriteHeader(status);
  std::string body(phrase);
  body += '\n';
  w.Write(body);
}

Status ParseTarget(Request& r) {
  const std::string& t = r.target;
  if (t == "*") {
    r.path = "*";
    return Ok();
  }
  if (t.starts_with("/")) {
    auto u = boost::urls::parse_origin_form(t);
    if (!u) return Fail(Sprintf("http: 请求目标非法: %q", t));
    r.path = std::string(u->path());
    r.raw_query = u->has_query() ? std::string(u->encoded_query()) : "";
    return Ok();
  }
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u) return Fail(Sprintf("http: 请求目标非法: %q", t));
  r.path = std::string(u->path());
  if (r.path.empty()) r.path = "/";
  r.raw_query = u->has_query() ? std::string(u->encoded_query()) : "";
  if (u->has_authority()) r.host = std::string(u->encoded_host_and_port());
  return Ok();
}

Result<Request> MakeRequest(std::string_view method, std::string_view target, std::string_view host, Headers headers,
                            std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.headers = std::move(headers);
  r.host = std::string(host);
  r.headers.Set("Host", host);
  r.remote = "127.0.0.1:0";
  if (auto s = ParseTarget(r); !s) return Fail(s.error());
  r.body = std::make_unique<StringBody>(std::move(body));
  return r;
}

void Recorder::WriteHeader(int s) {
  if (status != 0) return;
  status = s;
  headers = pending_;
}

bool Recorder::Write(std::string_view data) {
  if (status == 0) WriteHeader(200);
  body.append(data);
  if (on_write) on_write(data);
  return true;
}

bool Recorder::Flush() {
  if (status == 0) WriteHeader(200);
  ++flushes;
  return true;
}

// ---------------------------------------------------------------------------------------
// The server: one event loop per core the process may use, each on its own thread. An idle
// keep-alive connection is a socket waiting to be readable; when a request arrives it gets a
// fiber from its loop, which reads the request, runs the handler and writes the answer, and
// ends when the connection goes idle again.

namespace {

// A handler's stack: as deep as a thread's (a request body nested ten thousand levels is
// read by recursion). Only the pages a handler touches are ever resident.
constexpr size_t kFiberStack = 8 << 20;
constexpr size_t kStackKeep = 64 << 10;  // top of a pooled stack that stays resident
constexpr size_t kStacksPooled = 64;     // stacks a loop keeps for its next fibers

// The stacks of one loop's fibers: mapped once, reused, their deep pages handed back when a
// fiber ends (a deeply nested request body must not leave its pages resident).
class StackPool {
 public:
  ~StackPool() {
    for (void* base : free_) munmap(base, kFiberStack + page());
  }
  boost::context::stack_context Take() {
    void* base = nullptr;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    } else {
      base = mmap(nullptr, kFiberStack + page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, page(), PROT_NONE);  // guard page below the stack
    }
    boost::context::stack_context sc;
    sc.size = kFiberStack;
    sc.sp = static_cast<char*>(base) + page() + kFiberStack;
    return sc;
  }
  void Give(boost::context::stack_context& sc) {
    char* base = static_cast<char*>(sc.sp) - kFiberStack - page();
    if (free_.size() >= kStacksPooled) {
      munmap(base, kFiberStack + page());
      return;
    }
    madvise(base + page(), kFiberStack - kStackKeep, MADV_DONTNEED);
    free_.push_back(base);
  }

 private:
  static size_t page() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
  }
  std::vector<void*> free_;
};

// What asio::spawn takes: a handle on the loop's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Take(); }
  void deallocate(boost::context::stack_context& sc) { pool->Give(sc); }
};

struct Loop {
  // Shared: an upstream connection dialled on this loop keeps it until the connection closes.
  std::shared_ptr<asio::io_context> context = std::make_shared<asio::io_context>(1);
  asio::io_context& ioc = *context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  StackPool stacks;
  std::thread thread;
  size_t running = 0;                                // fibers alive
  std::deque<std::shared_ptr<struct Conn>> waiting;  // requests come while the loop was full
  asio::steady_timer trim{ioc};                      // gives freed memory back once idle
  bool trim_armed = false;
  std::chrono::steady_clock::time_point last_busy;  // when its last request ended
};

}  // namespace

struct Server::State {
  int lfd = -1;
  std::atomic<bool> serving{false};
  sockaddr_storage bound{};
  std::atomic<bool> closing{false};
  Handler handler;
  ClientWatch watch;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<int> conns;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;
};

namespace {

using Parser = http::request_parser<http::buffer_body>;

// The request body as it arrives on the connection.
class ConnBody : public Body {
 public:
  ConnBody(Fiber& f, asio::ip::tcp::socket& s, beast::flat_buffer& b, Parser& p, Request& req, bool expect)
      : f_(f), sock_(s), buf_(b), p_(p), req_(req), expect_(expect), fields_at_head_(countFields()) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    while (!p_.is_done()) {
      boost::system::error_code ec;
      if (expect_ && !continued_) {
        continued_ = true;
        f_.Wait([&](asio::yield_context& y) {
          asio::async_write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), y[ec]);
        });
        if (ec) return Fail(Error("http: 写 100-continue 失败: " + ec.message()));
      }
      auto& b = p_.get().body();
      b.data = out;
      b.size = n;
      f_.Wait([&](asio::yield_context& y) { http::async_read_some(sock_, buf_, p_, y[ec]); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(Error("http: 读请求体失败: " + ec.message()));
      size_t got = n - b.size;
      if (p_.is_done()) req_.trailer_fields = countFields() - fields_at_head_;
      if (got > 0) return got;
    }
    return size_t{0};
  }
  bool Continued() const { return continued_; }

 private:
  int countFields() const { return static_cast<int>(std::distance(p_.get().begin(), p_.get().end())); }
  Fiber& f_;
  asio::ip::tcp::socket& sock_;
  beast::flat_buffer& buf_;
  Parser& p_;
  Request& req_;
  bool expect_;
  bool continued_ = false;
  int fields_at_head_;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Fiber& f, asio::ip::tcp::socket& s, int version, bool head, bool keep, std::function<bool()> must_close)
      : f_(f), sock_(s), version_(version), head_(head), keep_(keep), must_close_(std::move(must_close)) {}

  Headers& header() override { return h_; }
  bool HeaderWritten() const override { return wrote_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    bodyless_ = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    h_.Del("Transfer-Encoding");
    if (h_.Has("Content-Length")) {
      framing_ = kFixed;
      try {
        cl_ = std::stoll(h_.Get("Content-Length"));
      } catch (...) {
        cl_ = 0;
      }
    } else if (bodyless_) {
      framing_ = kNone;
    } else if (version_ >= 11) {
      framing_ = kChunked;
      h_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = kClose;
      keep_ = false;
    }
    if (keep_ && must_close_ && must_close_()) keep_ = false;
    if (!keep_) h_.Set("Connection", "close");
    pending_ = Sprintf("HTTP/1.%d %d %s\r\n", version_ >= 11 ? 1 : 0, status, reasonPhrase(status));
    for (const auto& f : h_.fields()) {
      // A header value never carries a line break onto the wire.
      if (f.value.find_first_of("\r\n") != std::string::npos || f.name.find_first_of("\r\n: ") != std::string::npos)
        continue;
      pending_ += f.name + ": " + f.value + "\r\n";
    }
    pending_ += "\r\n";
  }

  bool Write(std::string_view data) override {
    if (aborted_ || failed_) return false;
    if (!wrote_) WriteHeader(200);
    if (bodyless_ || data.empty()) return true;
    if (framing_ == kFixed) {
      int64_t room = cl_ - sent_;
      if (room <= 0) return false;
      if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
      sent_ += static_cast<int64_t>(data.size());
      return send({pending_, data});
    }
    if (framing_ == kChunked) {
      pending_ += Sprintf("%x\r\n", data.size());
      return send({pending_, data, "\r\n"});
    }
    return send({pending_, data});
  }

  bool Flush() override {
    if (aborted_ || failed_) return false;
    if (!wrote_) WriteHeader(200);
    if (pending_.empty()) return true;
    return send({pending_});
  }

  void Abort() override {
    aborted_ = true;
    keep_ = false;
  }

  // Completes the answer; true when the connection may carry another request.
  bool Finish() {
    if (aborted_ || failed_) return false;
    if (!wrote_) WriteHeader(200);
    if (framing_ == kChunked) pending_ += "0\r\n\r\n";
    if (framing_ == kFixed && !bodyless_ && sent_ < cl_) keep_ = false;  // short: the client sees a cut answer
    if (!pending_.empty() && !send({pending_})) return false;
    return keep_ && framing_ != kClose;
  }

 private:
  enum Framing { kNone, kFixed, kChunked, kClose };
  bool send(std::initializer_list<std::string_view> parts) {
    std::array<asio::const_buffer, 3> bufs;
    size_t n = 0;
    for (auto p : parts)
      if (!p.empty()) bufs[n++] = asio::const_buffer(p.data(), p.size());
    boost::system::error_code ec;
    f_.Wait([&](asio::yield_context& y) { asio::async_write(sock_, std::span(bufs.data(), n), y[ec]); });
    pending_.clear();
    if (ec) failed_ = true;
    return !ec;
  }

  Fiber& f_;
  asio::ip::tcp::socket& sock_;
  int version_;
  bool head_;
  bool keep_;
  std::function<bool()> must_close_;
  Headers h_;
  bool wrote_ = false, bodyless_ = false, aborted_ = false, failed_ = false;
  Framing framing_ = kNone;
  int64_t cl_ = -1, sent_ = 0;
  std::string pending_;
};

void writeRaw(Fiber& f, asio::ip::tcp::socket& sock, std::string_view s) {
  boost::system::error_code ec;
  f.Wait([&](asio::yield_context& y) { asio::async_write(sock, asio::buffer(s.data(), s.size()), y[ec]); });
}

struct Conn {
  Conn(std::shared_ptr<Server::State> s, Loop& l, int f, std::string r)
      : st(std::move(s)), loop(l), sock(l.ioc), fd(f), remote(std::move(r)) {}
  std::shared_ptr<Server::State> st;
  Loop& loop;
  asio::ip::tcp::socket sock;
  int fd;
  std::string remote;
  beast::flat_buffer buf;
  bool keep = false;
  bool fiber_ran = false;                     // the current fiber got its stack and started
  bool watched = false;                       // added to the client watch (at its first request)
  std::shared_ptr<ClientWatch::Entry> watch;  // null: unwatched
};

// Serves the requests the connection has in hand (pipelined ones too); false when the
// connection is to end.
bool serveRequests(Conn& c, Fiber& f) {
  auto& st = c.st;
  auto& sock = c.sock;
  auto& buf = c.buf;
  boost::system::error_code ec;
  // Room for a whole request of common size in one read (an idle connection gives it back).
  buf.reserve(kReadRoom);
  do {
    if (st->closing) return false;
    Parser p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    f.Wait([&](asio::yield_context& y) { http::async_read_header(sock, buf, p, y[ec]); });
    if (ec) {
      if (ec == http::error::header_limit)
        writeRaw(f, sock,
                 "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
               ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
        writeRaw(f, sock, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    auto& m = p.get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.version = m.version();
    req.remote = c.remote;
    for (const auto& fl : m) req.headers.Add(std::string(fl.name_string()), std::string(fl.value()));
    req.host = req.headers.Get("Host");
    req.chunked = m.chunked();
    bool expect = false;
    if (LowerASCII(TrimSpace(req.headers.Get("Expect"))) == "100-continue" && req.version >= 11) expect = true;
    req.headers.Del("Expect");
    if (!ParseTarget(req)) {
      writeRaw(f, sock, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    auto body = std::make_unique<ConnBody>(f, sock, buf, p, req, expect);
    ConnBody* raw_body = body.get();
    req.body = std::move(body);
    bool keep = m.keep_alive();
    // A client still waiting for 100-continue never sends the body: the connection ends.
    ConnWriter w(f, sock, req.version, req.method == "HEAD", keep,
                 [&] { return expect && !raw_body->Continued() && !p.is_done(); });
    if (!c.watched) {
      c.watched = true;
      c.watch = st->watch.Add(c.fd);
    }
    ClientWatch::Begin(c.watch.get(), req.cancel);
    st->handler(req, w);
    ClientWatch::End(c.watch.get());
    bool reuse = w.Finish();
    if (reuse && !p.is_done()) {
      // The handler left body bytes unread: a client still waiting for 100-continue sends
      // none, so only a short rest is skipped to keep the connection.
      if (expect && !raw_body->Continued()) {
        reuse = false;
      } else {
        std::string scratch(16384, '\0');
        size_t skipped = 0;
        while (!p.is_done() && skipped <= kDrainLimit) {
          auto r = raw_body->Read(scratch.data(), scratch.size());
          if (!r || *r == 0) break;
          skipped += *r;
        }
        reuse = p.is_done();
      }
    }
    if (!reuse || req.cancel->Fired()) return false;
  } while (buf.size() > 0);  // a pipelined request is here already
  return true;
}

void endConn(const std::shared_ptr<Conn>& c) {
  c->st->watch.Remove(c->watch, c->fd);
  c->watch.reset();
  boost::system::error_code ec;
  c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
  std::lock_guard lk(c->st->mu);
  c->st->conns.erase(c->fd);
  c->st->cv.notify_all();
}

void runConn(std::shared_ptr<Conn> c);

// An idle connection: no fiber, its buffer given back, waiting for the next request.
void idleConn(std::shared_ptr<Conn> c) {
  if (c->st->closing) return endConn(c);
  c->buf.shrink_to_fit();
  c->sock.async_wait(asio::socket_base::wait_read, [c](boost::system::error_code ec) {
    if (ec) return endConn(c);
    runConn(c);
  });
}

void spawnFiber(std::shared_ptr<Conn> c);

constexpr auto kTrimAfter = std::chrono::seconds(1);  // idle time before freed memory goes back

// Once a loop has run no request for a whole while, the memory its requests freed goes back
// to the system: a burst of many requests at once must not leave the process that much
// larger. A loop busy now and then never pays for it.
void scheduleTrim(Loop& loop) {
  loop.trim_armed = true;
  loop.trim.expires_at(loop.last_busy + kTrimAfter);
  loop.trim.async_wait([&loop](boost::system::error_code ec) {
    loop.trim_armed = false;
    if (ec || loop.running > 0) return;  // busy again: its next idle time arms it anew
    if (std::chrono::steady_clock::now() - loop.last_busy < kTrimAfter) return scheduleTrim(loop);
#if defined(__GLIBC__)
    ReleaseFreedMemory();
#endif
  });
}

void armTrim(Loop& loop) {
  loop.last_busy = std::chrono::steady_clock::now();
  if (!loop.trim_armed) scheduleTrim(loop);
}

// A request arrived: it gets a fiber, or waits for one when its loop runs all it may.
void runConn(std::shared_ptr<Conn> c) {
  Loop& loop = c->loop;
  if (loop.running >= kRequestsPerLoop) {
    loop.waiting.push_back(std::move(c));
    return;
  }
  ++loop.running;
  spawnFiber(std::move(c));
}

// A fiber's place in the loop is free again.
void releasePlace(Loop& loop) {
  if (!loop.waiting.empty()) {
    // The place goes to the request that waited longest.
    auto next = std::move(loop.waiting.front());
    loop.waiting.pop_front();
    asio::post(loop.ioc, [next = std::move(next)]() mutable { spawnFiber(std::move(next)); });
  } else if (--loop.running == 0) {
    armTrim(loop);
  }
}

// Runs the connection's requests on a fiber whose place in the loop is already counted.
void spawnFiber(std::shared_ptr<Conn> c) {
  c->fiber_ran = false;
  try {
    asio::spawn(
        c->loop.ioc, std::allocator_arg, PooledStack{&c->loop.stacks},
        [c](asio::yield_context y) {
          c->fiber_ran = true;
          Fiber f(c->loop.context, y);
          Fiber::Scope scope(&f);
          c->keep = serveRequests(*c, f);
        },
        [c](std::exception_ptr e) {
          releasePlace(c->loop);
          if (e || !c->keep)
            endConn(c);
          else
            idleConn(c);
        });
  } catch (...) {
    if (c->fiber_ran) throw;
    // No stack to be had: the connection ends, its place goes on.
    releasePlace(c->loop);
    endConn(c);
  }
}

void startConn(std::shared_ptr<Server::State> st, Loop& loop, int fd, std::string remote) {
  auto c = std::make_shared<Conn>(std::move(st), loop, fd, std::move(remote));
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  boost::system::error_code ec;
  c->sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    std::lock_guard lk(c->st->mu);
    c->st->conns.erase(fd);
    c->st->cv.notify_all();
    return;
  }
  // A connection whose request is here already gets its fiber at once; one that has sent
  // nothing yet waits as an idle one does, holding no place among the loop's requests.
  if (c->sock.available(ec) > 0 && !ec)
    runConn(std::move(c));
  else
    idleConn(std::move(c));
}

}  // namespace

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("listen tcp %s: missing port in address", addr));
  std::string host(addr.substr(0, colon)), port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Sprintf("listen tcp %s: %s", addr, gai_strerror(rc)));
  // Prefer IPv4 (as "localhost" should land on 127.0.0.1).
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return Fail(Sprintf("listen tcp %s: socket: %s", addr, std::strerror(errno)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
    int e = errno;
    freeaddrinfo(res);
    close(fd);
    return Fail(Sprintf("listen tcp %s: bind: %s", addr, std::strerror(e)));
  }
  freeaddrinfo(res);
  std::unique_ptr<Server> s(new Server());
  s->st_ = std::make_shared<State>();
  s->st_->lfd = fd;
  socklen_t sl = sizeof s->st_->bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->st_->bound), &sl);
  return s;
}

std::string Server::Addr() const { return endpointText(reinterpret_cast<const sockaddr*>(&st_->bound)); }

std::string Server::IP() const {
  std::string a = Addr();
  a = a.substr(0, a.rfind(':'));
  if (a.size() >= 2 && a.front() == '[') a = a.substr(1, a.size() - 2);
  return a;
}

int Server::Port() const {
  std::string a = Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

bool Server::Loopback() const { return loopbackAddr(reinterpret_cast<const sockaddr*>(&st_->bound)); }

Status Server::Serve(Handler h) {
  st_->handler = std::move(h);
  {
    std::lock_guard lk(st_->mu);
    if (st_->closing) return Ok();  // closed before it served: Close closed the listener
    for (int i = UsableCores(); i > 0; --i) {
      auto loop = std::make_unique<Loop>();
      Loop* l = loop.get();
      // The loop's reactor (its epoll, eventfd and timerfd) opens now, not at a first request.
      asio::steady_timer(l->ioc).async_wait([](boost::system::error_code) {});
      l->thread = std::thread([l] {
        for (;;) {
          try {
            l->ioc.run();
            return;
          } catch (...) {
            // a handler that throws ends its connection, never the loop
          }
        }
      });
      st_->loops.push_back(std::move(loop));
    }
    st_->serving = true;  // from now on the listener is this function's to close
  }
  Status result = Ok();
  while (!st_->closing) {
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    int fd = accept4(st_->lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (st_->closing) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to end rather than stop serving.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      result = Fail(Sprintf("accept: %s", std::strerror(e)));
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Loop* loop;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closing) {
        close(fd);
        break;
      }
      st_->conns.insert(fd);
      loop = st_->loops[st_->next_loop++ % st_->loops.size()].get();
    }
    asio::post(loop->ioc, [st = st_, loop, fd, remote = endpointText(reinterpret_cast<sockaddr*>(&peer))]() mutable {
      startConn(std::move(st), *loop, fd, std::move(remote));
    });
  }
  std::lock_guard lk(st_->mu);
  close(st_->lfd);
  st_->lfd = -1;
  return result;
}

void Server::Close() {
  if (!st_ || st_->closing.exchange(true)) return;
  std::vector<std::unique_ptr<Loop>> loops;
  {
    std::unique_lock lk(st_->mu);
    if (st_->lfd >= 0) {  // not yet closed by a Serve that ended
      shutdown(st_->lfd, SHUT_RDWR);
      if (!st_->serving) {  // a Serve to come sees closing and returns
        close(st_->lfd);
        st_->lfd = -1;
      }
    }
    for (int fd : st_->conns) shutdown(fd, SHUT_RDWR);
    st_->cv.wait(lk, [&] { return st_->conns.empty(); });
    loops.swap(st_->loops);
  }
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
    if (l->thread.joinable()) l->thread.join();
  }
}

int Server::OpenConnections() const {
  std::lock_guard lk(st_->mu);
  return static_cast<int>(st_->conns.size());
}

}  // namespace varnox::httpd
