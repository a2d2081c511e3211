// A TCP listener on 127.0.0.1 at a port the kernel picked, for tests that play a peer (an
// upstream, a port already taken, a queue that is full).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace varnox::testutil {

struct LoopbackListener {
  int fd = -1;  // -1: no socket could be bound or made to listen
  uint16_t port = 0;
};

inline LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener l;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return l;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return l;
  }
  l.fd = fd;
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace varnox::testutil
