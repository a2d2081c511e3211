// Linux stand-in of the macOS nc the doctor uses: `nc -z [-G N] [-w N] host port` makes one
// TCP connection within N seconds (default 10), sends nothing, and exits 0 only when it was
// connected. Debian's netcat refuses -G, so the tool table points here.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: nc -z [-G conntimeout] [-w timeout] host port\n");
  return 1;
}

bool ConnectOne(const addrinfo* ai, int timeout_ms) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool zero_io = false;
  int timeout_s = 10;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-z") {
      zero_io = true;
    } else if ((a == "-G" || a == "-w") && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1 || v > 3600) return Usage();
      if (a == "-G") timeout_s = static_cast<int>(v);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (!zero_io || rest.size() != 2) return Usage();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(rest[0].c_str(), rest[1].c_str(), &hints, &res); rc != 0) {
    std::fprintf(stderr, "nc: getaddrinfo: %s\n", gai_strerror(rc));
    return 1;
  }
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = ConnectOne(ai, timeout_s * 1000);
  freeaddrinfo(res);
  return ok ? 0 : 1;
}
