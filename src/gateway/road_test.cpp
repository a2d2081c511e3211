// The model request road against fake HTTPS vendors on loopback.
#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <condition_variable>
#include <thread>

#include "gateway/server_test_util.h"
#include "gateway/testing/fake_vendor.h"
#include "gateway/token.h"
#include "platform/process.h"

namespace varnox::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::kTestToken;
using testing::Reply;
using testing::TestPKI;

std::string gzipOf(const std::string& data) {
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c",
                                   "import sys,gzip;sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))"},
                          .stdin_data = data});
  return r ? r->out : "";
}

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

class RoadTest : public testing::VendorPKITest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    WriteGatewayFile("allowed-hosts.txt", "localhost\n");
    a_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf_.cert, .key = leaf_.key});
    b_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf_.cert, .key = leaf_.key});
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    GatewayTest::TearDown();
  }
  void Upstreams(Json j) { WriteGatewayFile("upstreams.json", JsonRecord(j)); }
  std::unique_ptr<Server> Gateway(Config cfg = {}) {
    cfg.RootCAFile = pki_->caFile();
    return Make(std::move(cfg));
  }
  // Serves s on an ephemeral loopback port from a thread of its own; returns once it listens.
  static std::thread Serve(Server& s) {
    std::thread t([&s] { (void)s.ListenAndServe(); });
    for (int i = 0; i < 500 && s.BoundAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
    return t;
  }
  static httpd::Headers JSONBearer() {
    auto h = Bearer();
    h.Set("Content-Type", "application/json");
    return h;
  }

  std::unique_ptr<FakeVendor> a_, b_;
};

TEST_F(RoadTest, IntakeLimitsAndEncodings) {
  Config cfg;
  cfg.MaxBody = 64;
  auto s = Gateway(cfg);
  auto h = s->Handler();
  std::string exact = "[" + std::string(62, '1') + "]";
  auto ok = Do(h, "POST", "/up/x", "127.0.0.1", Bearer(), exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, exact);
  auto over = Do(h, "POST", "/up/x", "127.0.0.1", Bearer(), exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "payload too large\n");
  ASSERT_EQ(Events("oversize").size(), 1u);
  EXPECT_EQ(Events("oversize")[0].value("limit", 0), 64);

  struct Case {
    std::string enc, body;
    int want;
  } cases[] = {
      {" GZIP ", gzipOf("{\"a\":1}"), 200},
      {"identity", "{\"a\":1}", 200},
      {"br", "x", 415},
      {"gzip, deflate", "x", 415},
      {"gzip", gzipOf(std::string(65, 'a')), 415},
  };
  for (const auto& c : cases) {
    auto hd = Bearer();
    hd.Set("Content-Encoding", c.enc);
    auto r = Do(h, "POST", "/up/x", "127.0.0.1", hd, c.body);
    EXPECT_EQ(r.status, c.want) << c.enc;
    if (c.want == 200) EXPECT_EQ(r.body, "{\"a\":1}");
    if (c.want == 415) EXPECT_EQ(r.body, "unsupported content-encoding\n");
  }
  EXPECT_EQ(Events("denied-encoding")[0].value("encoding", ""), "br");

  auto trailer = Bearer();
  trailer.Set("Trailer", "X-Checksum");
  auto t = Do(h, "POST", "/up/x", "127.0.0.1", trailer, "{}");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.body, "request trailers are not allowed\n");
  EXPECT_EQ(Events("denied-trailer")[0].value("fields", 0), 1);

  // The local echo carries the masked body.
  auto masked = Do(h, "POST", "/up/x", "127.0.0.1", JSONBearer(), R"({"t":"password=hunter22"})");
  EXPECT_EQ(masked.status, 200);
  EXPECT_EQ(masked.body.find("hunter22"), std::string::npos) << masked.body;
}

TEST_F(RoadTest, OriginWithoutUpstreamIsRefused) {
  auto s = Gateway();
  auto hd = JSONBearer();
  hd.Set("X-Varnox-Origin-Host", "API.DeepSeek.com:443");
  auto r = Do(s->Handler(), "POST", "/v1/chat/completions", "127.0.0.1", hd, "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "no upstream configured for origin host\n");
  auto d = Events("denied-host");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].value("reason", ""), "no-upstream-for-origin");
}

TEST_F(RoadTest, FailoverAndRelay) {
  a_->Route("/v1/messages", Reply{.status = 503, .body = "busy"});
  b_->Route("/v1/messages",
            Reply{.status = 200, .body = R"({"model":"m-b","usage":{"input_tokens":3,"output_tokens":4}})"});
  Upstreams({{"anthropic", a_->BaseURL()},
             {"anthropic_key", "sk-primary"},
             {"provider", {{"anthropic", "pa"}}},
             {"anthropic_fallbacks",
              {{{"base_url", "http://localhost:1"}},
               {{"base_url", "https://not-allowed.example"}},
               {{"base_url", b_->BaseURL()}, {"key", "sk-b"}, {"model", "m-b"}, {"provider", "pb"}}}}});
  auto s = Gateway();
  std::string scoped = MakeScopedToken(kTestToken, "demo");
  auto hd = JSONBearer();
  hd.Set("Cookie", "vx=" + scoped);
  auto r = Do(s->Handler(), "POST", "/v1/messages", "127.0.0.1", hd, R"({"model":"claude-x","messages":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("m-b"), std::string::npos);
  auto fa = Events("failover-attempt");
  ASSERT_EQ(fa.size(), 1u);
  EXPECT_EQ(fa[0].value("attempt", -1), 0);
  EXPECT_EQ(fa[0].value("status", -1), 503);
  EXPECT_EQ(fa[0].value("provider", ""), "pa");
  EXPECT_EQ(Events("denied-host").size(), 2u);
  auto fo = Events("failover");
  ASSERT_EQ(fo.size(), 1u);
  EXPECT_EQ(fo[0].value("attempt", -1), 3);
  auto rw = Events("model-rewrite");
  ASSERT_EQ(rw.size(), 1u);
  EXPECT_EQ(rw[0].value("from", ""), "claude-x");
  auto proxy = Events("proxy");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0].value("model", ""), "m-b");
  EXPECT_EQ(proxy[0].value("provider", ""), "pb");
  EXPECT_EQ(proxy[0].value("input_tokens", 0), 3);
  EXPECT_EQ(proxy[0].value("resp_model", ""), "m-b");
  // The primary got the body unchanged and its own key; the fallback the rewritten model.
  auto ra = a_->Requests();
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_NE(ra[0].body.find("claude-x"), std::string::npos);
  EXPECT_EQ(ra[0].Header("x-api-key"), "sk-primary");
  auto rb = b_->Requests();
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_NE(rb[0].body.find("\"m-b\""), std::string::npos);
  EXPECT_EQ(rb[0].Header("authorization"), "Bearer sk-b");
  for (const auto& req : {ra[0], rb[0]})
    for (const auto& [k, v] : req.headers) {
      EXPECT_EQ(v.find(kTestToken), std::string::npos) << k;
      EXPECT_EQ(v.find(scoped), std::string::npos) << k;
    }
}

TEST_F(RoadTest, RetryableEverywhereIsBadGateway) {
  a_->Fallback(Reply{.status = 429});
  b_->Fallback(Reply{.status = 502});
  Upstreams({{"openai", a_->BaseURL()}, {"openai_fallbacks", {{{"base_url", b_->BaseURL()}}}}});
  auto s = Gateway();
  auto r = Do(s->Handler(), "POST", "/v1/chat/completions", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "upstream unavailable\n");
  EXPECT_EQ(Events("failover-attempt").size(), 2u);
  EXPECT_EQ(Events("upstream-error").size(), 1u);
  // A 404 is relayed as it is, nothing else tried.
  a_->Fallback(Reply{.status = 404, .body = "nope"});
  auto nf = Do(s->Handler(), "POST", "/v1/chat/completions", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "nope");
  EXPECT_EQ(b_->Requests().size(), 1u);
}

TEST_F(RoadTest, NonModelPathGetsNoStoredKey) {
  a_->Fallback(Reply{.status = 200, .body = "{}"});
  // The stored default URL is another host: its key never goes to the --upstream one.
  Upstreams({{"default", b_->BaseURL()}, {"default_key", "sk-default"}, {"anthropic_key", "sk-anth"}});
  Config cfg;
  cfg.Upstream = " " + a_->BaseURL() + " ";
  auto s = Gateway(cfg);
  auto r = Do(s->Handler(), "GET", "/up/x?q=1", "127.0.0.1", Bearer());
  EXPECT_EQ(r.status, 200);
  auto got = a_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/up/x?q=1");
  EXPECT_EQ(got[0].Header("authorization"), "");
  EXPECT_EQ(got[0].Header("x-api-key"), "");
}

TEST_F(RoadTest, EncodedAnswersAndRedirects) {
  std::string usage = R"({"model":"gz","usage":{"prompt_tokens":5,"completion_tokens":6}})";
  a_->Route("/v1/chat/completions", Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipOf(usage)});
  a_->Route("/v1/responses", Reply{.headers = {{"Content-Encoding", "br"}}, .body = "\x0b\x02\x80raw"});
  a_->Route("/v1/completions", Reply{.status = 302, .headers = {{"Location", "https://elsewhere.example/x"}}});
  Upstreams({{"openai", a_->BaseURL()}});
  auto s = Gateway();
  auto h = s->Handler();
  auto gz = Do(h, "POST", "/v1/chat/completions", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(gz.body, usage);
  EXPECT_FALSE(gz.headers.Has("Content-Encoding"));
  auto br = Do(h, "POST", "/v1/responses", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(br.body, "\x0b\x02\x80raw");
  EXPECT_EQ(br.headers.Get("Content-Encoding"), "br");
  EXPECT_EQ(Events("usage-blind").size(), 1u);
  EXPECT_EQ(Events("usage-blind")[0].value("encoding", ""), "br");
  auto red = Do(h, "POST", "/v1/completions", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(red.status, 302);
  EXPECT_FALSE(red.headers.Has("Location"));
  auto proxies = Events("proxy");
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(proxies[0].value("input_tokens", 0), 5);
  EXPECT_FALSE(proxies[1].contains("input_tokens"));
}

// The vendor sends event n + 1 only after the client got event n: a relay that buffers
// would wait forever and fail on the bound.
TEST_F(RoadTest, EventsAreRelayedOneByOne) {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  bool stalled = false;
  std::vector<std::string> events = {
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"model\":\"claude-s\",\"usage\":{\"input_tokens\":25,\"output_"
      "tokens\":1}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hi\"}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":130}}\n\n",
  };
  a_->Route("/v1/messages",
            Reply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = events, .gate = [&](size_t i) {
                    std::unique_lock lk(mu);
                    if (!cv.wait_for(lk, 5s, [&] { return got >= i; })) stalled = true;
                  }});
  Upstreams({{"anthropic", a_->BaseURL()}});
  auto s = Gateway();
  auto req = httpd::MakeRequest("POST", "/v1/messages", "127.0.0.1", JSONBearer(), R"({"stream":true})");
  ASSERT_TRUE(req);
  httpd::Recorder rec;
  rec.on_write = [&](std::string_view piece) {
    std::lock_guard lk(mu);
    for (size_t i = got; i < events.size(); ++i)
      if (rec.body.size() >= [&] {
            size_t n = 0;
            for (size_t k = 0; k <= i; ++k) n += events[k].size();
            return n;
          }())
        got = i + 1;
    cv.notify_all();
  };
  s->Handler()(*req, rec);
  EXPECT_FALSE(stalled);
  EXPECT_EQ(rec.body, events[0] + events[1] + events[2]);
  EXPECT_GE(rec.flushes, 3);
  auto p = Events("proxy");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].value("input_tokens", 0), 25);
  EXPECT_EQ(p[0].value("output_tokens", 0), 130);
  EXPECT_EQ(p[0].value("resp_model", ""), "claude-s");
}

TEST_F(RoadTest, CutAnswerArrivesAsAnError) {
  a_->Route("/v1/messages",
            Reply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {"data: {\"a\":1}\n\n"}, .cut = true});
  Upstreams({{"anthropic", a_->BaseURL()}});
  auto s = Gateway();
  auto r = Do(s->Handler(), "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.body, "data: {\"a\":1}\n\n");
  ASSERT_EQ(Events("proxy").size(), 1u);
  EXPECT_EQ(Events("proxy")[0].value("resp_bytes", 0), 15);
}

// Over TCP: a client leaving mid-stream ends the vendor's connection, and the gateway's
// descriptors come back to where they were.
TEST_F(RoadTest, ClientLeavingMidStreamClosesTheVendorConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  a_->Route("/v1/messages", Reply{.headers = {{"Content-Type", "text/event-stream"}},
                                  .chunks = {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"},
                                  .gate = [&](size_t i) {
                                    if (i == 0) return;
                                    std::unique_lock lk(mu);
                                    cv.wait_for(lk, 10s, [&] { return release; });
                                  }});
  Upstreams({{"anthropic", a_->BaseURL()}});
  auto s = Gateway({.Listen = "127.0.0.1:0"});
  std::thread t = Serve(*s);
  // One request first: the server's event loop opens its descriptors on first use, and so
  // does the loop that dials the vendor (once for the process).
  (void)platform::Run({.argv = {"/usr/bin/curl", "-s", "http://" + s->BoundAddr() + "/healthz"}, .timeout = 20s});
  a_->Route("/v1/warm", Reply{.body = "{}"});
  (void)platform::Run({.argv = {"/usr/bin/curl", "-s", "-H", std::string("x-api-key: ") + kTestToken, "-d", "{}",
                                "http://" + s->BoundAddr() + "/v1/warm"},
                       .timeout = 20s});
  DrainAudit();
  const size_t proxied = Events("proxy").size();
  int before = openFds();
  // curl reads the first event and is killed while the vendor holds the second.
  auto r = platform::Run({.argv = {"/usr/bin/curl", "-sN", "-m", "2", "-H", std::string("x-api-key: ") + kTestToken,
                                   "-d", "{}", "http://" + s->BoundAddr() + "/v1/messages"},
                          .timeout = 20s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "data: {\"a\":1}\n\n");
  // The call is abandoned while the vendor still holds its second event.
  bool abandoned = false;
  for (int i = 0; i < 300 && !abandoned; ++i) {
    abandoned = Events("proxy").size() == proxied + 1;
    if (!abandoned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(abandoned);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    back = openFds() <= before;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back) << openFds() << " vs " << before;
  s->Shutdown();
  t.join();
}

// Vendor connections share one dialling loop: eight calls in flight at once hold eight
// sockets and no event queue, timer descriptor or resolver thread each.
// The process's first model calls come at once, with configuration files old enough to be
// kept from one request to the next: every call gets the upstreams (none finds the file
// already looked at by another and nothing loaded yet). ctest runs each test in a process
// of its own, so these are the road's first requests.
TEST_F(RoadTest, FirstCallsAtOnceAllGetTheUpstreams) {
  a_->Route("/v1/messages", Reply{.body = R"({"ok":1})"});
  Upstreams({{"anthropic", a_->BaseURL()}});
  timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  for (const char* name : {"upstreams.json", "allowed-hosts.txt"})
    ASSERT_EQ(utimensat(AT_FDCWD, (gw_ + "/" + name).c_str(), old, 0), 0) << name;
  auto s = Gateway();
  auto h = s->Handler();
  std::atomic<int> ready{0}, ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 32; ++i)
    calls.emplace_back([&] {
      ++ready;
      while (ready < 32) std::this_thread::yield();
      ok += Do(h, "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").status == 200;
    });
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 32);
}

TEST_F(RoadTest, ConnectionsInFlightCostTheirSocketsOnly) {
  a_->Route("/v1/messages", Reply{.body = R"({"ok":1})", .delay = 400ms});
  Upstreams({{"anthropic", a_->BaseURL()}});
  auto s = Gateway();
  auto count = [](const char* dir, std::string_view prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(e.path(), lec).string();
      if (prefix.empty() || target.starts_with(prefix)) ++n;
    }
    return n;
  };
  EXPECT_EQ(Do(s->Handler(), "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").status, 200);  // warm
  int inodes = count("/proc/self/fd", "anon_inode:"), threads = count("/proc/self/task", "");
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    calls.emplace_back(
        [&] { ok += Do(s->Handler(), "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").status == 200; });
  std::this_thread::sleep_for(200ms);  // all eight wait for the vendor now
  // The fake vendor in this process serves each connection on a thread with an event queue
  // of its own (3 descriptors): that much, and nothing of the gateway's, may come on top.
  EXPECT_LE(count("/proc/self/fd", "anon_inode:"), inodes + 3 * 8);
  EXPECT_LE(count("/proc/self/task", ""), threads + 8 + 8);  // the callers and the vendor's threads
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 8);
}

// A body nested to the reader's limit goes through a served gateway (it is read by recursion
// on the request's own stack), and one past the limit is refused; neither ends the server.
TEST_F(RoadTest, DeeplyNestedBodyOverTheWire) {
  a_->Route("/v1/messages", Reply{.body = R"({"ok":1})"});
  Upstreams({{"anthropic", a_->BaseURL()}});
  auto s = Gateway({.Listen = "127.0.0.1:0"});
  std::thread t = Serve(*s);
  auto post = [&](int depth) {
    std::string body = R"({"model":"m","messages":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    std::string file = base_ + "/deep.json";
    std::ofstream(file) << body;
    auto r = platform::Run({.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                     std::string("x-api-key: ") + kTestToken, "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + file, "http://" + s->BoundAddr() + "/v1/messages"},
                            .timeout = 20s});
    return r ? r->out : "";
  };
  EXPECT_EQ(post(9990), "200");
  EXPECT_EQ(post(10001), "415");
  EXPECT_EQ(post(1), "200");
  s->Shutdown();
  t.join();
}

// upstreams.json is read again when it changed, also by an edit that keeps its size and
// puts its mtime back.
TEST_F(RoadTest, ConfigurationEditsActAtTheNextRequest) {
  a_->Fallback(Reply{.body = "\"a\""});
  b_->Fallback(Reply{.body = "\"b\""});
  auto s = Gateway();
  auto h = s->Handler();
  auto pointTo = [&](const std::string& url) {
    Upstreams({{"anthropic", url}});
    std::string f = root_ + "/gateway/upstreams.json";
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  };
  pointTo(a_->BaseURL());
  EXPECT_EQ(Do(h, "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").body, "\"a\"");
  EXPECT_EQ(Do(h, "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").body, "\"a\"");
  ASSERT_EQ(a_->BaseURL().size(), b_->BaseURL().size());
  pointTo(b_->BaseURL());
  EXPECT_EQ(Do(h, "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}").body, "\"b\"");
}

// A pooled connection the vendor closed meanwhile fails before any answer byte: the call goes
// once more on a fresh connection, and no failover is needed.
TEST_F(RoadTest, StalePooledConnectionIsRetriedOnce) {
  a_->Route("/v1/messages", Reply{.body = "{}", .drop_after = true});
  b_->Route("/v1/messages", Reply{.body = "{\"b\":1}"});
  Upstreams({{"anthropic", a_->BaseURL()}, {"anthropic_fallbacks", {{{"base_url", b_->BaseURL()}}}}});
  auto s = Gateway();
  auto h = s->Handler();
  for (int i = 0; i < 3; ++i) {
    auto r = Do(h, "POST", "/v1/messages", "127.0.0.1", JSONBearer(), "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    std::this_thread::sleep_for(50ms);  // the vendor's close has arrived
  }
  EXPECT_EQ(a_->Requests().size(), 3u);
  EXPECT_TRUE(b_->Requests().empty());
  EXPECT_TRUE(Events("failover-attempt").empty());
}

}  // namespace
}  // namespace varnox::gateway
