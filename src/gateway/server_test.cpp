#include "gateway/server.h"

#include <thread>

#include "base/testing/fake_clock.h"
#include "gateway/server_test_util.h"
#include "gateway/token.h"
#include "platform/process.h"

namespace varnox::gateway {
namespace {

using namespace std::chrono_literals;
using testing::GatewayTest;
using testing::kTestToken;

TEST(LoopbackHost, Cases) {
  for (const char* ok : {"localhost:9999", "localhost", "127.0.0.1", "127.8.9.10:9999", "[::1]:9999", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(ok)) << ok;
  for (const char* bad : {"LOCALHOST:9999", "example.com", "", "10.0.0.1", "127.0.0.1.example.com", "::1"})
    EXPECT_FALSE(isLoopbackHost(bad)) << bad;
}

TEST_F(GatewayTest, HostCheckComesFirst) {
  auto s = Make();
  auto h = s->Handler();
  for (const char* host : {"LOCALHOST:9999", "example.com", ""}) {
    auto r = Do(h, "GET", "/healthz", host);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "forbidden host\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  auto denied = Events("denied-host");
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[1].value("host", ""), "example.com");
  EXPECT_EQ(denied[1].value("remote", ""), "127.0.0.1:0");
  EXPECT_FALSE(denied[1].value("ts", "").empty());
}

TEST_F(GatewayTest, HealthzAndAuth) {
  auto s = Make();
  auto h = s->Handler();
  auto hz = Do(h, "POST", "/healthz", "127.0.0.1:9999");
  EXPECT_EQ(hz.status, 200);
  EXPECT_EQ(hz.body, "ok");
  EXPECT_EQ(Do(h, "GET", "/healthz/", "localhost").status, 401);

  std::string scoped = MakeScopedToken(kTestToken, "demo");
  struct Case {
    const char* name;
    const char* value;
    std::string token;
    int want;
  } cases[] = {
      {"Authorization", "Bearer ", kTestToken, 200},
      {"Authorization", "bearer ", kTestToken, 401},
      {"Authorization", "", kTestToken, 401},
      {"X-Api-Key", "", kTestToken, 200},
      {"x-api-key", "", kTestToken, 200},
      {"api-key", "", kTestToken, 200},
      {"Authorization", "Bearer ", scoped, 200},
      {"Authorization", "", scoped, 200},
      {"Authorization", "Bearer ", MakeScopedToken("another-token-00000000000", "demo"), 401},
      {"X-Api-Key", "", scoped, 401},
      {"Authorization", "Bearer ", std::string(kTestToken) + "x", 401},
  };
  for (const auto& c : cases) {
    httpd::Headers hd;
    hd.Set(c.name, std::string(c.value) + c.token);
    auto r = Do(h, "POST", "/up/x", "127.0.0.1", hd, "{}");
    EXPECT_EQ(r.status, c.want) << c.name << " " << c.value << c.token;
    if (c.want == 401) EXPECT_EQ(r.body, "unauthorized\n");
  }
  auto fails = Events("auth-fail");
  ASSERT_FALSE(fails.empty());
  EXPECT_EQ(fails[0].value("path", ""), "/healthz/");
}

TEST_F(GatewayTest, FailureLimitLocksTheDoorButNotTheToken) {
  auto s = Make();
  testutil::FakeClock clock;
  s->SetLimiter(std::make_unique<FailLimiter>(30, 60s, clock));
  auto h = s->Handler();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Do(h, "POST", "/up/x", "127.0.0.1").status, 401) << i;
    clock.Advance(1s);
  }
  auto locked = Do(h, "POST", "/up/x", "127.0.0.1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many auth failures\n");
  EXPECT_EQ(Do(h, "POST", "/up/x", "127.0.0.1").status, 429);  // not counted
  // One minute after the oldest failure one more attempt is judged.
  clock.Advance(30s);
  EXPECT_EQ(Do(h, "POST", "/up/x", "127.0.0.1").status, 401);
  EXPECT_EQ(Do(h, "POST", "/up/x", "127.0.0.1").status, 429);
  // The valid token always passes and resets the count.
  EXPECT_EQ(Do(h, "POST", "/up/x", "127.0.0.1", Bearer(), "{}").status, 200);
  EXPECT_EQ(Do(h, "POST", "/up/x", "127.0.0.1").status, 401);
  EXPECT_EQ(Events("auth-ratelimited").size(), 3u);
  EXPECT_EQ(Events("auth-ratelimited")[0].value("remote", ""), "127.0.0.1:0");
}

TEST_F(GatewayTest, ProjectPathsAreMountedOnlyWithAHandler) {
  auto plain = Make();
  auto r = Do(plain->Handler(), "POST", "/session", "127.0.0.1", Bearer(), R"({"a":1})");
  EXPECT_EQ(r.status, 200);  // the road's local echo
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");

  Config cfg;
  std::string seen;
  cfg.Project = [&](httpd::Request& req, httpd::ResponseWriter& w) {
    char buf[64];
    auto n = req.body->Read(buf, sizeof buf);
    seen = req.path + ":" + std::string(buf, n.value_or(0));
    httpd::WriteError(w, 418, "project");
  };
  cfg.MaxBody = 4;
  auto mounted = Make(cfg);
  auto h = mounted->Handler();
  for (const char* p : {"/session", "/file", "/settle"})
    EXPECT_EQ(Do(h, "POST", p, "127.0.0.1", Bearer(), "abc").status, 418);
  EXPECT_EQ(seen, "/settle:abc");
  EXPECT_EQ(Do(h, "POST", "/session", "127.0.0.1").status, 401);  // behind the front door
  EXPECT_EQ(Do(h, "POST", "/session/x", "127.0.0.1", Bearer(), "[1]").status, 200);
  EXPECT_EQ(Do(h, "GET", "/healthz", "127.0.0.1").body, "ok");
}

TEST_F(GatewayTest, ListenRefusesNonLoopback) {
  for (const char* addr : {":0", "0.0.0.0:0"}) {
    Config cfg;
    cfg.Listen = addr;
    auto s = Make(cfg);
    auto st = s->ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("gateway: 拒绝非 loopback 监听 ") + addr);
  }
}

// Over TCP with curl as the client: localhost is served, the Host check and the token hold.
TEST_F(GatewayTest, ServesOverTCP) {
  Config cfg;
  cfg.Listen = "localhost:0";
  auto s = Make(cfg);
  std::thread t([&] { (void)s->ListenAndServe(); });
  for (int i = 0; i < 500 && s->BoundAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string addr = s->BoundAddr();
  ASSERT_FALSE(addr.empty());
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "-", "-w", " %{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = platform::Run({.argv = argv, .timeout = 20s});
    return r ? r->out : std::string("curl failed");
  };
  EXPECT_EQ(curl({"http://" + addr + "/healthz"}), "ok 200");
  EXPECT_EQ(curl({"-H", "Host: example.com", "http://" + addr + "/healthz"}), "forbidden host\n 403");
  EXPECT_EQ(curl({"-d", "{\"x\":1}", "http://" + addr + "/up/x"}), "unauthorized\n 401");
  EXPECT_EQ(curl({"-H", std::string("x-api-key: ") + kTestToken, "-H", "Content-Type: application/json", "-d",
                  "{\"x\":1}", "http://" + addr + "/up/x"}),
            "{\"x\":1} 200");
  s->Shutdown();
  t.join();
  auto listen = Events("listen");
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_EQ(listen[0].value("addr", ""), "localhost:0");
}

}  // namespace
}  // namespace varnox::gateway
