#include "proxy/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "base/strfmt.h"

namespace varnox::proxy {

asio::io_context& IOContext() {
  static auto* ioc = new asio::io_context();
  return *ioc;
}

void FdGuard::shutdown() {
  std::lock_guard lk(mu);
  if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// One thread for every deadline of the process: shuts a socket down when its time passes.
class Watchdog {
 public:
  static Watchdog& get() {
    static auto* w = new Watchdog();
    return *w;
  }

  // Replaces entry id (0: none) by one for t (none when t is max()); returns the new id.
  uint64_t set(uint64_t id, SteadyTime t, const std::shared_ptr<FdGuard>& g) {
    std::lock_guard lk(mu_);
    if (id != 0) {
      if (auto it = byId_.find(id); it != byId_.end()) {
        queue_.erase(it->second);
        byId_.erase(it);
      }
    }
    if (t == SteadyTime::max()) return 0;
    uint64_t nid = ++next_;
    auto it = queue_.emplace(t, Entry{nid, g});
    byId_[nid] = it;
    if (it == queue_.begin()) cv_.notify_one();
    return nid;
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<FdGuard> guard;
  };

  Watchdog() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      Entry e = queue_.begin()->second;
      byId_.erase(e.id);
      queue_.erase(queue_.begin());
      lk.unlock();
      if (auto g = e.guard.lock()) g->shutdown();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, Entry> queue_;
  std::map<uint64_t, std::multimap<SteadyTime, Entry>::iterator> byId_;
  uint64_t next_ = 0;
};

}  // namespace

Conn::Conn(int fd) : guard_(std::make_shared<FdGuard>()) { guard_->fd = fd; }

Conn::~Conn() { clearDeadline(); }

void Conn::setDeadline(SteadyTime t) {
  if (t == SteadyTime::max() && watch_ == 0) return;
  watch_ = Watchdog::get().set(watch_, t, guard_);
}

size_t Conn::readPrefixed(char* p, size_t n, error_code& ec) {
  if (!prefix.empty()) {
    size_t k = std::min(n, prefix.size());
    std::memcpy(p, prefix.data(), k);
    prefix.erase(0, k);
    ec = {};
    return k;
  }
  return readSome(p, n, ec);
}

bool Conn::writeAll(std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    size_t n = writeSome(data.data(), data.size(), ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

TcpConn::TcpConn(tcp::socket s) : Conn(s.native_handle()), sock_(std::move(s)) {}

TcpConn::~TcpConn() { close(); }

size_t TcpConn::readSome(char* p, size_t n, error_code& ec) { return sock_.read_some(asio::buffer(p, n), ec); }

size_t TcpConn::writeSome(const char* p, size_t n, error_code& ec) { return sock_.write_some(asio::buffer(p, n), ec); }

void TcpConn::close() {
  clearDeadline();
  std::lock_guard lk(guard_->mu);
  if (guard_->closed) return;
  guard_->closed = true;
  error_code ec;
  sock_.close(ec);
}

tcp::socket TcpConn::take() {
  clearDeadline();
  std::lock_guard lk(guard_->mu);
  guard_->closed = true;
  return std::move(sock_);
}

TlsConn::TlsConn(tcp::socket s, std::string pre, asio::ssl::context& ctx)
    : Conn(s.native_handle()), stream_(PrefixLayer(std::move(s), std::move(pre)), ctx) {}

TlsConn::~TlsConn() { close(); }

size_t TlsConn::readSome(char* p, size_t n, error_code& ec) { return stream_.read_some(asio::buffer(p, n), ec); }

size_t TlsConn::writeSome(const char* p, size_t n, error_code& ec) {
  return stream_.write_some(asio::buffer(p, n), ec);
}

void TlsConn::close() {
  if (closed_) return;
  closed_ = true;
  // The close notify is sent, the peer's is not waited for (marked as received), and a peer
  // that does not read gets a second at most.
  setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
  error_code sec;
  stream_.shutdown(sec);
  clearDeadline();
  std::lock_guard lk(guard_->mu);
  guard_->closed = true;
  error_code ec;
  stream_.next_layer().socket().close(ec);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

namespace {

Status connectWithin(tcp::socket& s, const tcp::endpoint& ep, SteadyTime deadline) {
  error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return Fail(ec.message());
  s.non_blocking(true, ec);
  s.connect(ep, ec);
  if (ec == asio::error::in_progress || ec == asio::error::would_block) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("i/o timeout");
      pollfd pfd{s.native_handle(), POLLOUT, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Fail("i/o timeout");
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(std::system_category().message(err));
  } else if (ec) {
    return Fail(ec.message());
  }
  s.non_blocking(false, ec);
  s.set_option(tcp::no_delay(true), ec);
  return Ok();
}

}  // namespace

Result<tcp::socket> Dial(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string addr = JoinHostPort(host, port);
  tcp::resolver res(IOContext());
  error_code ec;
  auto eps = res.resolve(host, port, ec);
  if (ec) return Fail(Sprintf("dial tcp %s: %s", addr, ec.message()));
  std::string last = "no address";
  for (const auto& e : eps) {
    tcp::socket s(IOContext());
    auto st = connectWithin(s, e.endpoint(), deadline);
    if (st) return s;
    last = st.error().message();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return Fail(Sprintf("dial tcp %s: %s", addr, last));
}

}  // namespace varnox::proxy
