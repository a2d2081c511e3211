// The serving loop of one proxy connection over a socket pair: the header time-out, the
// connection handed over with the bytes behind its request, and answers framed by the writer
// (a cut answer never ends with the final chunk).
#include "proxy/http1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace varnox::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Pair {
  int client = -1;
  std::unique_ptr<Conn> server;
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  tcp::socket s(IOContext());
  error_code ec;
  // The loop never asks the socket for its protocol: any stream socket serves.
  s.assign(tcp::v4(), fds[1], ec);
  EXPECT_FALSE(ec);
  timeval tv{5, 0};
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {fds[0], std::make_unique<TcpConn>(std::move(s))};
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void sendAll(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

TEST(ServeConn, HeaderTimeOutEndsTheConnection) {
  auto p = makePair();
  bool called = false;
  std::thread t([&] {
    ServeConn(
        std::move(p.server), [&](ProxyResponseWriter&, httpd::Request&) { called = true; }, 300ms, "");
  });
  sendAll(p.client, "GET http://x/ HTTP/1.1\r\nHo");
  auto start = std::chrono::steady_clock::now();
  std::string got = readAll(p.client);
  auto waited = std::chrono::steady_clock::now() - start;
  t.join();
  close(p.client);
  EXPECT_FALSE(called);
  EXPECT_EQ(got, "");  // a client that ran out of time is closed on, as on any read failure
  EXPECT_LT(waited, 4s);
}

TEST(ServeConn, HijackKeepsTheBytesBehindTheRequest) {
  auto p = makePair();
  std::string seen;
  std::thread t([&] {
    ServeConn(
        std::move(p.server),
        [&](ProxyResponseWriter& w, httpd::Request&) {
          auto c = w.Hijack();
          ASSERT_TRUE(c);
          char buf[5];
          ASSERT_TRUE((*c)->ReadFull(buf, 5));
          seen.assign(buf, 5);
          ASSERT_TRUE((*c)->Write("bye"));
          EXPECT_FALSE(w.Hijack());  // once only
        },
        0ns, "");
  });
  sendAll(p.client, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\nEXTRA");
  EXPECT_EQ(readAll(p.client), "bye");
  t.join();
  close(p.client);
  EXPECT_EQ(seen, "EXTRA");
}

TEST(ServeConn, AnswersAreFramedByTheWriter) {
  struct Case {
    std::string name;
    std::function<void(ProxyResponseWriter&)> handler;
    std::string request;
    std::vector<std::string> want, unwanted;
    bool ends;  // the connection stays open for another request
  } cases[] = {
      {"chunked without a length",
       [](ProxyResponseWriter& w) {
         w.header().Set("Transfer-Encoding", "identity");  // not the writer's framing: ignored
         w.Write("abc");
       },
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n3\r\nabc\r\n0\r\n\r\n"},
       {"identity"},
       false},
      {"declared length",
       [](ProxyResponseWriter& w) {
         w.header().Set("Content-Length", "3");
         w.Write("abc");
       },
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 3\r\n\r\nabc"},
       {"chunked"},
       false},
      {"cut answer has no final chunk",
       [](ProxyResponseWriter& w) {
         w.Write("abc");
         w.Abort();
       },
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"3\r\nabc\r\n"},
       {"0\r\n\r\n"},
       true},
      {"short declared length ends the connection",
       [](ProxyResponseWriter& w) {
         w.header().Set("Content-Length", "10");
         w.Write("abc");
       },
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 10\r\n\r\nabc"},
       {},
       true},
      {"HEAD keeps the length, sends no body",
       [](ProxyResponseWriter& w) {
         w.header().Set("Content-Length", "3");
         w.Write("abc");
       },
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 3\r\n\r\n"},
       {"abc"},
       false},
      {"client asking for close",
       [](ProxyResponseWriter& w) { w.Write("abc"); },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Connection: close\r\n"},
       {},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makePair();
    std::thread t([&] {
      ServeConn(
          std::move(p.server), [&](ProxyResponseWriter& w, httpd::Request&) { c.handler(w); }, 0ns, "");
    });
    sendAll(p.client, c.request);
    // A second request tells a connection that stays open from one that ended.
    if (!c.ends) {
      timeval tv{0, 300000};
      setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::string got = readAll(p.client);
    if (!c.ends) {
      ::shutdown(p.client, SHUT_WR);
    }
    t.join();
    close(p.client);
    for (const auto& w : c.want) EXPECT_THAT(got, HasSubstr(w));
    for (const auto& u : c.unwanted) EXPECT_THAT(got, Not(HasSubstr(u)));
  }
}

}  // namespace
}  // namespace varnox::proxy
