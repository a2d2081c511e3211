#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <alloca.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/workpool.h"

namespace varnox::httpd {
namespace {

// A server on an ephemeral loopback port serving h on a background thread.
class Live {
 public:
  // one_loop: the server may use one core only, so it runs one loop.
  explicit Live(Handler h, bool one_loop = false) {
    auto s = Server::Listen("127.0.0.1:0");
    EXPECT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    t_ = std::thread([this, h, one_loop] {
      if (one_loop) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      (void)srv_->Serve(h);
    });
  }
  ~Live() {
    srv_->Close();
    t_.join();
  }
  Server& srv() { return *srv_; }

  // A raw client connection.
  int Dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv_->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::thread t_;
};

std::string ReadFileForTest(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SendAll(int fd, std::string_view s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads until want appears (or the peer closes / 5 s pass).
std::string ReadUntil(int fd, std::string_view want) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < 500 && got.find(want) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

std::string ReadAll(int fd) { return ReadUntil(fd, std::string(1, '\0') + "never"); }

std::string ReadBody(Request& r) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Target, Parsing) {
  struct Case {
    std::string target, path, query, host;
  } cases[] = {
      {"/v1/messages?beta=true", "/v1/messages", "beta=true", ""},
      {"/a%20b/%2e%2E/c", "/a b/../c", "", ""},
      {"http://127.0.0.1:9999/up/x?q=1", "/up/x", "q=1", "127.0.0.1:9999"},
      {"http://example.com", "/", "", "example.com"},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    ASSERT_TRUE(ParseTarget(r)) << c.target;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.query);
    EXPECT_EQ(r.host, c.host);
  }
  Request bad;
  bad.target = "no-slash";
  EXPECT_FALSE(ParseTarget(bad));
}

TEST(Body, CapTellsExactFromOver) {
  CappedBody exact(std::make_unique<StringBody>("12345"), 5);
  char buf[16];
  size_t total = 0;
  while (true) {
    auto r = exact.Read(buf, sizeof buf);
    ASSERT_TRUE(r);
    if (*r == 0) break;
    total += *r;
  }
  EXPECT_EQ(total, 5u);
  CappedBody over(std::make_unique<StringBody>("123456"), 5);
  ASSERT_EQ(over.Read(buf, sizeof buf).value_or(0), 5u);
  auto r = over.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge));
}

// Once Forget returns, its callback is over and never runs: a callback that shuts a socket
// down must not reach the descriptor after its owner closed it (the number may be reused).
TEST(Cancel, ForgetWaitsForTheRunningCallback) {
  Cancel c;
  std::atomic<bool> started{false}, done{false};
  int id = c.OnFire([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
  });
  std::thread firing([&] { c.Fire(); });
  while (!started) std::this_thread::yield();
  c.Forget(id);
  EXPECT_TRUE(done);
  firing.join();
  bool late = false;
  c.Forget(c.OnFire([&] { late = true; }));  // already fired: runs at once
  EXPECT_TRUE(late);
}

TEST(Server, KeepAlivePipeliningAndFraming) {
  Live live([](Request& r, ResponseWriter& w) {
    std::string body = ReadBody(r);
    if (r.path == "/fixed") {
      w.header().Set("Content-Length", std::to_string(body.size() + 3));
      w.WriteHeader(201);
      w.Write("ok:");
      w.Write(body);
      return;
    }
    w.header().Set("X-Trailers", std::to_string(r.trailer_fields));
    w.Write(r.method + " " + r.path + " " + body);
  });
  int fd = live.Dial();
  // Two requests in one write: both answered, in order, on one connection.
  SendAll(fd,
          "POST /fixed HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          "POST /chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\nX-T: 1\r\n\r\n");
  std::string got = ReadUntil(fd, "0\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nok:abc"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Trailers: 1\r\nTransfer-Encoding: chunked\r\n\r\nf\r\nPOST /chunk xyz\r\n0\r\n\r\n"),
            std::string::npos)
      << got;
  close(fd);
}

TEST(Server, ExpectContinueOnlyWhenBodyIsRead) {
  Live live([](Request& r, ResponseWriter& w) {
    if (r.path == "/refuse") {
      WriteError(w, 401, "unauthorized");
      return;
    }
    w.Write(ReadBody(r));
  });
  int fd = live.Dial();
  SendAll(fd, "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "hi");
  EXPECT_NE(ReadUntil(fd, "0\r\n\r\n").find("2\r\nhi\r\n0\r\n\r\n"), std::string::npos);
  close(fd);
  // Refused before reading: no 100, and the connection ends after the answer.
  fd = live.Dial();
  SendAll(fd, "POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string got = ReadAll(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\nunauthorized\n"));
  close(fd);
}

TEST(Server, AbortCutsTheAnswer) {
  Live live([](Request& r, ResponseWriter& w) {
    w.Write("part");
    w.Abort();
  });
  int fd = live.Dial();
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadAll(fd);
  EXPECT_TRUE(got.ends_with("4\r\npart\r\n")) << got;  // no final chunk
  close(fd);
}

TEST(Server, HugeHeadIsRefused) {
  Live live([](Request& r, ResponseWriter& w) { w.Write("x"); });
  int fd = live.Dial();
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n";
  send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAll(fd).starts_with("HTTP/1.1 431")) << "";
  close(fd);
}

// The peer's close fires the Cancel of the request in hand: the first on a connection, or a
// later one (the connection stays watched between its requests); an earlier request that
// ended before the close is not fired.
TEST(Server, ClientCloseFiresCancel) {
  for (int earlier : {0, 2}) {
    SCOPED_TRACE(earlier);
    std::mutex mu;
    std::vector<bool> fired;
    Live live([&](Request& r, ResponseWriter& w) {
      if (r.path == "/quick") {
        w.Write("ok");
        std::lock_guard lk(mu);
        fired.push_back(r.cancel->Fired());
        return;
      }
      for (int i = 0; i < 500 && !r.cancel->Fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lk(mu);
      fired.push_back(r.cancel->Fired());
    });
    int fd = live.Dial();
    for (int i = 0; i < earlier; ++i) {
      SendAll(fd, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
      ReadUntil(fd, "0\r\n\r\n");
    }
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);
    for (int i = 0; i < 500 && live.srv().OpenConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(live.srv().OpenConnections(), 0);
    std::lock_guard lk(mu);
    std::vector<bool> want(static_cast<size_t>(earlier), false);
    want.push_back(true);
    EXPECT_EQ(fired, want);
  }
}

// Touches n bytes of the calling thread's stack.
[[gnu::noinline]] void touchStack(size_t n) {
  char* block = static_cast<char*>(alloca(n));
  std::memset(block, 1, n);
  asm volatile("" : : "r"(block) : "memory");
}

long statusField(const char* name) {
  std::string status = ReadFileForTest("/proc/self/status");
  size_t at = status.find(name);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + std::strlen(name)));
}

// A kept connection holds no stack while it idles: the pages its request's handler touched
// go back when the answer is out, however deep the handler went.
TEST(Server, IdleConnectionHoldsNoStack) {
  Live live([](Request& r, ResponseWriter& w) {
    ReadBody(r);
    touchStack(512 << 10);
    w.Write("ok");
  });
  int warm = live.Dial();  // the loops and their first stacks exist before the baseline
  SendAll(warm, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(warm, "0\r\n\r\n");
  long before = statusField("VmRSS:");
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(live.Dial());
    SendAll(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadUntil(fds.back(), "0\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
  }
  long idle = statusField("VmRSS:");
  EXPECT_LT(idle - before, 8 * 256) << before << " KiB before, " << idle << " KiB with 8 idle connections";
  // The connections still serve.
  for (int fd : fds) {
    SendAll(fd, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadUntil(fd, "0\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
    close(fd);
  }
  close(warm);
}

// A handler has a thread's depth of stack (a deeply nested body is read by recursion), and
// the deep pages do not stay with the next requests.
TEST(Server, HandlerHasAThreadsDepthOfStack) {
  Live live([](Request& r, ResponseWriter& w) {
    ReadBody(r);
    if (r.path == "/deep") touchStack(6 << 20);
    w.Write("done");
  });
  int fd = live.Dial();
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(fd, "0\r\n\r\n");
  long base = statusField("VmRSS:");
  for (int round = 0; round < 2; ++round) {
    SendAll(fd, "GET /deep HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadUntil(fd, "0\r\n\r\n").find("done"), std::string::npos);
    // The fiber gives its stack back just after the answer is out.
    long now = statusField("VmRSS:");
    for (int i = 0; i < 300 && now - base >= 2048; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = statusField("VmRSS:");
    }
    EXPECT_LT(now - base, 2048) << "round " << round;
  }
  close(fd);
}

// Connections cost no thread: many of them, each in the middle of its request, are served by
// the loops while another one gets its answers.
TEST(Server, ManyWaitingConnectionsShareTheLoops) {
  Live live([](Request& r, ResponseWriter& w) {
    std::string body = ReadBody(r);
    w.Write("got " + body);
  });
  int probe = live.Dial();
  SendAll(probe, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(probe, "0\r\n\r\n");
  long threads = statusField("Threads:");
  std::vector<int> waiting;
  for (int i = 0; i < 200; ++i) {
    waiting.push_back(live.Dial());
    SendAll(waiting.back(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  }
  for (int i = 0; i < 500 && live.srv().OpenConnections() < 201; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SendAll(probe, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_NE(ReadUntil(probe, "0\r\n\r\n").find("got xyz"), std::string::npos);
  EXPECT_LE(statusField("Threads:"), threads + 2);
  for (int fd : waiting) {
    SendAll(fd, "cde");
    EXPECT_NE(ReadUntil(fd, "0\r\n\r\n").find("got abcde"), std::string::npos);
    close(fd);
  }
  close(probe);
}

// A connection that has sent nothing yet holds no place among the requests a loop runs at
// once: however many such connections are open, a request on another one is answered.
TEST(Server, SilentConnectionsTakeNoPlace) {
  Live live([](Request&, ResponseWriter& w) { w.Write("ok"); }, true);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(live.Dial());
  for (int i = 0; i < 500 && live.srv().OpenConnections() < 300; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int fd = live.Dial();
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "ok").find("ok"), std::string::npos);
  close(fd);
  SendAll(silent.front(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(silent.front(), "ok").find("ok"), std::string::npos);
  for (int s : silent) close(s);
}

// A request that finds no memory for its handler's stack ends its connection, and the server
// still closes (its connection is not left counted, its loop's place not left taken).
TEST(ServerDeathTest, NoStackForAHandlerEndsTheConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a server that never closes ends the child by the signal
        auto live = std::make_unique<Live>([](Request&, ResponseWriter& w) { w.Write("ok"); });
        int fd = live->Dial();  // the loops run once this is answered
        (void)!send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
        if (ReadUntil(fd, "ok").find("ok") == std::string::npos) _exit(2);
        rlimit was{};
        getrlimit(RLIMIT_AS, &was);
        rlimit tight = was;
        tight.rlim_cur = static_cast<rlim_t>(statusField("VmSize:") + 2048) * 1024;  // no room for a stack
        setrlimit(RLIMIT_AS, &tight);
        // One connection more than there are loops: a loop without a pooled stack gets one.
        std::vector<int> fds;
        for (int i = 0; i <= UsableCores(); ++i) {
          fds.push_back(live->Dial());
          (void)!send(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
        }
        int cut = 0;
        for (int c : fds) cut += ReadUntil(c, "ok").empty();
        setrlimit(RLIMIT_AS, &was);
        if (cut == 0) _exit(3);
        for (int c : fds) close(c);
        close(fd);
        for (int i = 0; i < 500 && live->srv().OpenConnections() > 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (live->srv().OpenConnections() != 0) _exit(4);
        fd = live->Dial();  // with memory again, the next one is served
        (void)!send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
        if (ReadUntil(fd, "ok").find("ok") == std::string::npos) _exit(5);
        close(fd);
        live.reset();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The sockets this process has open.
std::set<int> openSockets() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:"))
      fds.insert(std::stoi(e.path().filename()));
  }
  return fds;
}

// A server closed before it serves closes its listener once: the number, given to another
// file meanwhile, is left alone when Serve then returns.
TEST(Server, ClosedBeforeServingClosesTheListenerOnce) {
  auto before = openSockets();
  auto s = Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(s);
  int lfd = -1;
  for (int fd : openSockets())
    if (!before.contains(fd)) lfd = fd;
  ASSERT_GE(lfd, 0);
  (*s)->Close();
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  if (other != lfd) {  // another file now has the listener's number
    ASSERT_EQ(dup2(other, lfd), lfd);
    close(other);
  }
  EXPECT_TRUE((*s)->Serve([](Request&, ResponseWriter&) {}));
  EXPECT_NE(fcntl(lfd, F_GETFD), -1) << "Serve closed a descriptor it no longer owned";
  close(lfd);
}

TEST(Server, LoopbackOfBoundAddress) {
  auto a = Server::Listen("localhost:0");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->Loopback());
  EXPECT_EQ((*a)->IP(), "127.0.0.1");
  auto b = Server::Listen(":0");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->Loopback());
}

}  // namespace
}  // namespace varnox::httpd
