// Byte streams of the proxy's connections (plain TCP, or TLS over TCP), read and written
// with blocking calls on the connection's own thread. A deadline is kept by a watchdog that
// shuts the socket down when it passes, which wakes any blocked call with an error; every
// deadline of the proxy ends its connection, so nothing more is needed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace varnox::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

// The one io_context the proxy's sockets belong to; it is never run (all calls block).
asio::io_context& IOContext();

// The socket's descriptor as the watchdog sees it: shut down at most while open.
struct FdGuard {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  void shutdown();
};

class Conn {
 public:
  virtual ~Conn();
  virtual size_t readSome(char* p, size_t n, error_code& ec) = 0;
  virtual size_t writeSome(const char* p, size_t n, error_code& ec) = 0;
  // Sends a TLS close notify where there is one (best effort), then closes.
  virtual void close() = 0;
  // Wakes every blocked call (any thread).
  void shutdown() { guard_->shutdown(); }
  // The deadline for every call from now on; max() clears it.
  void setDeadline(SteadyTime t);
  void clearDeadline() { setDeadline(SteadyTime::max()); }

  // Bytes that were read from the peer but belong to what comes next; served first.
  std::string prefix;

  bool writeAll(std::string_view data);

  // Beast's synchronous stream concepts.
  template <class MB>
  size_t read_some(const MB& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return readPrefixed(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return writeSome(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 protected:
  explicit Conn(int fd);
  std::shared_ptr<FdGuard> guard_;
  uint64_t watch_ = 0;  // the watchdog's entry, 0 when none

 private:
  size_t readPrefixed(char* p, size_t n, error_code& ec);
};

class TcpConn : public Conn {
 public:
  explicit TcpConn(tcp::socket s);
  ~TcpConn() override;
  size_t readSome(char* p, size_t n, error_code& ec) override;
  size_t writeSome(const char* p, size_t n, error_code& ec) override;
  void close() override;
  tcp::socket& socket() { return sock_; }
  // Hands the socket over (the deadline stays behind, cleared); this object is left closed.
  tcp::socket take();

 private:
  tcp::socket sock_;
};

// The layer below TLS: the socket, with the bytes already read from it served first.
class PrefixLayer {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  PrefixLayer(tcp::socket s, std::string prefix) : sock_(std::move(s)), prefix_(std::move(prefix)) {}
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }

  template <class MB>
  size_t read_some(const MB& buffers, error_code& ec) {
    if (!prefix_.empty()) {
      size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_));
      prefix_.erase(0, n);
      ec = {};
      return n;
    }
    return sock_.read_some(buffers, ec);
  }
  template <class CB>
  size_t write_some(const CB& buffers, error_code& ec) {
    return sock_.write_some(buffers, ec);
  }

 private:
  tcp::socket sock_;
  std::string prefix_;
};

class TlsConn : public Conn {
 public:
  TlsConn(tcp::socket s, std::string prefix, asio::ssl::context& ctx);
  ~TlsConn() override;
  size_t readSome(char* p, size_t n, error_code& ec) override;
  size_t writeSome(const char* p, size_t n, error_code& ec) override;
  void close() override;
  asio::ssl::stream<PrefixLayer>& stream() { return stream_; }
  SSL* ssl() { return stream_.native_handle(); }

 private:
  asio::ssl::stream<PrefixLayer> stream_;
  bool closed_ = false;
};

// Resolves host and dials each address in turn, all within timeout.
Result<tcp::socket> Dial(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout);

// host:port, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace varnox::proxy
