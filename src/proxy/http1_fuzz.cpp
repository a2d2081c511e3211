// The serving loop of one connection over arbitrary client bytes: requests are read one after
// another (pipelined, chunked, with conflicting lengths), each body is read to its end, and a
// request never reaches the handler framed twice.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "proxy/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnox::proxy;
  if (size > (64u << 10)) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::thread peer([&] {
    for (size_t off = 0; off < in.size();) {
      ssize_t n = ::send(fds[0], in.data() + off, in.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    char buf[4096];
    while (::recv(fds[0], buf, sizeof buf, 0) > 0) {
    }
    ::close(fds[0]);
  });
  tcp::socket s(IOContext());
  error_code ec;
  s.assign(tcp::v4(), fds[1], ec);
  if (ec) abort();
  ServeConn(
      std::make_unique<TcpConn>(std::move(s)),
      [](ProxyResponseWriter& w, varnox::httpd::Request& r) {
        if (r.method.empty()) abort();
        if (r.chunked && r.headers.Has("Content-Length")) abort();
        if (RequestLength(r) < -1) abort();
        char buf[4096];
        int64_t got = 0;
        for (;;) {
          auto n = r.body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          got += static_cast<int64_t>(*n);
        }
        if (!r.chunked && got > RequestLength(r)) abort();
        w.Write(r.path);
      },
      std::chrono::nanoseconds(0), "");
  peer.join();
  return 0;
}
