// The proxy server end to end on loopback: curl, openssl s_client and raw sockets as the
// agent, a recording fake gateway (or the real gateway in process) and the fake HTTPS vendor
// behind it. No vendor name is ever resolved: vendor hosts are only CONNECT targets, and the
// vendor road goes to VendorBase.
#include "proxy/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/testing/loopback.h"
#include "gateway/audit_queue.h"
#include "gateway/server.h"
#include "gateway/server_test_util.h"
#include "gateway/testing/fake_vendor.h"
#include "httpd/httpd.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "tests/e2e/npm_fixtures.h"

namespace varnox::proxy {
namespace {

using namespace std::chrono_literals;
using gateway::testing::FakeVendor;
using gateway::testing::Reply;
using gateway::testing::TestPKI;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "proxy-test-token-0123456789abcdef";

// A loopback HTTP server of one handler that records what it was sent.
struct Recorded {
  std::string method, target, host, body;
  httpd::Headers headers;
};

class FakeHTTP {
 public:
  explicit FakeHTTP(std::function<void(const Recorded&, httpd::ResponseWriter&)> answer = nullptr)
      : answer_(std::move(answer)) {
    auto s = httpd::Server::Listen("127.0.0.1:0");
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    thread_ = std::thread([this] {
      (void)srv_->Serve([this](httpd::Request& r, httpd::ResponseWriter& w) {
        Recorded rec{r.method, r.target, r.host, "", r.headers};
        char buf[4096];
        for (;;) {
          auto n = r.body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          rec.body.append(buf, *n);
        }
        {
          std::lock_guard lk(mu_);
          log_.push_back(rec);
        }
        if (answer_) {
          answer_(rec, w);
        } else {
          w.header().Set("Content-Type", "application/json");
          w.Write("{\"ok\":true}");
        }
      });
    });
  }
  ~FakeHTTP() {
    srv_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + srv_->Addr(); }
  int Port() const { return srv_->Port(); }
  std::vector<Recorded> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::function<void(const Recorded&, httpd::ResponseWriter&)> answer_;
  std::unique_ptr<httpd::Server> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> log_;
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (or the 10 s receive limit).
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

std::string readUntil(int fd, std::string_view end) {
  std::string out;
  char c;
  while (out.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProxyServerTest : public gateway::testing::VendorPKITest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    vendor_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf_.cert, .key = leaf_.key});
  }
  void TearDown() override {
    for (auto& s : started_) (void)s->Close();
    started_.clear();
    vendor_.reset();
    GatewayTest::TearDown();
  }

  std::shared_ptr<Server> Start(Config cfg) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:0";
    if (cfg.Token.empty()) cfg.Token = kToken;
    // A vendor road a test did not point anywhere ends on a closed loopback port, never at
    // the vendor named in the request.
    if (cfg.VendorBase.empty()) cfg.VendorBase = "https://127.0.0.1:1";
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    auto st = (*s)->Start();
    EXPECT_TRUE(st) << st.error().message();
    started_.push_back(*s);
    return *s;
  }
  std::string ProxyArg(const Server& s) { return "http://" + s.Addr(); }
  std::string Bundle(Server& s) {
    std::filesystem::create_directories(Root());
    std::string path = Root() + "/bundle.pem";
    EXPECT_TRUE(s.ca().WriteTrustBundle(path, platform::SystemCertBundlePath()));
    return path;
  }
  platform::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::Run({.argv = argv, .timeout = 30s});
    EXPECT_TRUE(r);
    return r ? *r : platform::RunResult{};
  }
  // The records of event; some are written after the answer reached the client, so this
  // waits (up to 10 s) until at least atLeast of them are there.
  std::vector<Json> ProxyAudit(const std::string& event = "", size_t atLeast = 0) {
    std::vector<Json> out;
    for (int i = 0; i < 1000; ++i) {
      gateway::DrainAudit();
      out.clear();
      std::ifstream in(Root() + "/audit/proxy.jsonl");
      for (std::string line; std::getline(in, line);)
        if (auto j = ParseJson(line); j && (event.empty() || j->value("event", "") == event)) out.push_back(*j);
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  std::unique_ptr<FakeVendor> vendor_;
  std::vector<std::shared_ptr<Server>> started_;
};

TEST_F(ProxyServerTest, NewFillsDefaultsAndStartListensOnLoopbackOnly) {
  auto s = New(Config{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->cfg().Listen, "127.0.0.1:9443");
  EXPECT_EQ((*s)->cfg().GatewayURL, "http://127.0.0.1:9999");
  EXPECT_EQ((*s)->cfg().DialTimeout, std::chrono::seconds(10));
  EXPECT_EQ((*s)->hosts().size(), 14u);
  EXPECT_TRUE((*s)->hosts().contains("api.openai.com"));

  auto blank = New(Config{.Hosts = {" ", ""}});
  ASSERT_TRUE(blank);
  EXPECT_TRUE((*blank)->hosts().empty());
  auto mixed = New(Config{.Hosts = {" API.OpenAI.com ", ""}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)->hosts(), std::set<std::string>{"api.openai.com"});

  auto twice = Start({});
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->Start());  // started once only

  for (std::string addr : {"0.0.0.0:0", ":0"}) {
    auto p = New(Config{.Listen = addr});
    ASSERT_TRUE(p);
    auto st = (*p)->Start();
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message(), "proxy: 只允许监听回环地址");
  }
  auto bad = New(Config{.RootCAFile = Root() + "/missing.pem"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("proxy: 读 CA 文件失败: "));
}

TEST_F(ProxyServerTest, LeafServedByNameCheckedByOpenssl) {
  auto s = Start({.Hosts = {"api.openai.com", "127.0.0.1", "::1"}});
  ASSERT_TRUE(s);
  std::string bundle = Bundle(*s);
  // The bundle: the system bundle's bytes, then the authority's PEM.
  std::string sys = fileText(platform::SystemCertBundlePath());
  EXPECT_EQ(fileText(bundle), sys + s->ca().certPEM());

  auto serve = [&](const std::string& connect, const std::string& sni) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-proxy", s->Addr(), "-connect", connect};
    if (sni.empty()) {
      argv.push_back("-noservername");
    } else {
      argv.insert(argv.end(), {"-servername", sni});
    }
    auto r = platform::Run({.argv = argv, .stdin_data = "", .timeout = 20s});
    EXPECT_TRUE(r);
    std::string out = r ? r->out : "";
    size_t b = out.find("-----BEGIN CERTIFICATE-----");
    size_t e = out.find("-----END CERTIFICATE-----");
    if (b == std::string::npos || e == std::string::npos) return std::string();
    return out.substr(b, e + 25 - b) + "\n";
  };
  auto text = [&](const std::string& pem) {
    auto r = platform::Run(
        {.argv = {"/usr/bin/openssl", "x509", "-noout", "-text", "-dates", "-issuer"}, .stdin_data = pem});
    return r ? r->out : "";
  };
  auto verify = [&](const std::string& pem, const std::string& name) {
    std::string path = Root() + "/leaf-" + name + ".pem";
    std::ofstream(path) << pem;
    auto r = platform::Run(
        {.argv = {"/usr/bin/openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", bundle, path}});
    return r ? r->out + r->err : "";
  };

  std::string mixed = serve("api.openai.com:443", "API.OpenAI.com");
  ASSERT_FALSE(mixed.empty());
  std::string t = text(mixed);
  EXPECT_THAT(t, HasSubstr("Subject: CN = API.OpenAI.com"));
  EXPECT_THAT(t, HasSubstr("DNS:API.OpenAI.com"));
  EXPECT_THAT(t, HasSubstr("issuer=CN = Varnox MITM CA, O = Varnox"));
  EXPECT_THAT(verify(mixed, "mixed"), HasSubstr(": OK"));
  // 25 hours from notBefore to notAfter.
  auto dates = platform::Run({.argv = {"/usr/bin/python3", "-c",
                                       "import sys,ssl\n"
                                       "t=sys.stdin.read().split('\\n')\n"
                                       "nb=[l for l in t if l.startswith('notBefore=')][0][10:]\n"
                                       "na=[l for l in t if l.startswith('notAfter=')][0][9:]\n"
                                       "print(int(ssl.cert_time_to_seconds(na)-ssl.cert_time_to_seconds(nb)))"},
                              .stdin_data = t});
  ASSERT_TRUE(dates);
  EXPECT_EQ(dates->out, "90000\n");

  std::string lowerLeaf = serve("api.openai.com:443", "api.openai.com");
  ASSERT_FALSE(lowerLeaf.empty());
  auto pin = [&](const std::string& pem) {
    auto r = platform::Run({.argv = {"/bin/sh", "-c",
                                     "openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | "
                                     "openssl dgst -sha256 -binary | base64"},
                            .stdin_data = pem});
    return r ? r->out : "";
  };
  EXPECT_NE(pin(mixed), pin(lowerLeaf));
  auto pins = s->LeafSPKIs();
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 3u);  // "127.0.0.1", "::1", "api.openai.com" in byte order
  EXPECT_EQ((*pins)[2] + "\n", pin(lowerLeaf));

  // Addresses without a server name get IP SANs from the CONNECT host.
  for (std::string ip : {"127.0.0.1", "::1"}) {
    std::string leaf;
    if (ip == "::1") {
      // openssl sends "CONNECT ::1:443" without brackets; Python's ssl speaks the bracketed form.
      auto py = platform::Run(
          {.argv = {"/usr/bin/python3", "-c",
                    "import socket,ssl,sys\n"
                    "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                    "s.sendall(b'CONNECT [::1]:443 HTTP/1.1\\r\\nHost: [::1]:443\\r\\n\\r\\n')\n"
                    "b=b''\n"
                    "while not b.endswith(b'\\r\\n\\r\\n'): b+=s.recv(1)\n"
                    "c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
                    "t=c.wrap_socket(s)\n"
                    "print(ssl.DER_cert_to_PEM_cert(t.getpeercert(True)))",
                    std::to_string(s->Port())},
           .timeout = 20s});
      ASSERT_TRUE(py);
      leaf = py->out.substr(0, py->out.find("-----END CERTIFICATE-----") + 25) + "\n";
    } else {
      leaf = serve(ip + ":443", "");
    }
    ASSERT_FALSE(leaf.empty()) << ip;
    std::string lt = text(leaf);
    EXPECT_THAT(lt, HasSubstr(ip == "::1" ? "IP Address:0:0:0:0:0:0:0:1" : "IP Address:127.0.0.1"));
    EXPECT_THAT(lt, Not(HasSubstr("DNS:")));
    EXPECT_THAT(verify(leaf, ip == "::1" ? "v6" : "v4"), HasSubstr(": OK"));
  }
  EXPECT_TRUE(ProxyAudit("mitm-error").empty());

  // Python's strict verifier, trusting the bundle alone.
  auto strict = platform::Run(
      {.argv = {"/usr/bin/python3", "-c",
                "import socket,ssl,sys\n"
                "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                "s.sendall(b'CONNECT api.openai.com:443 HTTP/1.1\\r\\nHost: api.openai.com:443\\r\\n\\r\\n')\n"
                "b=b''\n"
                "while not b.endswith(b'\\r\\n\\r\\n'): b+=s.recv(1)\n"
                "c=ssl.create_default_context(cafile=sys.argv[2])\n"
                "c.verify_flags|=ssl.VERIFY_X509_STRICT\n"
                "t=c.wrap_socket(s,server_hostname='api.openai.com')\n"
                "print(t.version())",
                std::to_string(s->Port()), bundle},
       .timeout = 20s});
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->exit_code, 0) << strict->err;
  EXPECT_THAT(strict->out, HasSubstr("TLSv1."));

  // TLS 1.2 at least, and no application protocol chosen (the stream carries HTTP/1.1).
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client",           "-proxy",      s->Addr(),
                                     "-connect",         "api.openai.com:443", "-servername", "api.openai.com"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = platform::Run({.argv = argv, .stdin_data = "", .timeout = 20s});
    return r ? r->out + r->err : "";
  };
  EXPECT_THAT(run({"-alpn", "h2,http/1.1"}), HasSubstr("No ALPN negotiated"));
  EXPECT_THAT(run({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}), Not(HasSubstr("BEGIN CERTIFICATE")));
  auto hs = ProxyAudit("mitm-error", 1);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["stage"], "tls-handshake");
}

TEST_F(ProxyServerTest, ModelCallsTakeTheGatewayRoad) {
  FakeHTTP gw([](const Recorded& r, httpd::ResponseWriter& w) {
    if (r.target == "/v1/responses") {
      w.header().Set("Location", "/elsewhere");
      w.WriteHeader(307);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Connection", "X-Named");
    w.header().Set("Keep-Alive", "timeout=5");
    w.header().Set("Upgrade", "h2c");
    w.header().Set("X-Named", "1");
    w.Write("data: {\"a\":1}\n\n");
  });
  auto s = Start({.GatewayURL = gw.URL() + "/base/ignored"});
  ASSERT_TRUE(s);
  std::string bundle = Bundle(*s);
  auto r = Curl({"-x", ProxyArg(*s), "--cacert", bundle, "-H", "x-api-key: agent-key", "-H",
                 "Authorization: Bearer agent-key", "-H", "Api-Key: agent-key", "-H", "Content-Type:", "--data-binary",
                 "{\"model\":\"m\"}", "https://API.openai.com/v1/chat/completions?x=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "data: {\"a\":1}\n\n");
  auto log = gw.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].host, "127.0.0.1:" + std::to_string(gw.Port()));
  EXPECT_EQ(log[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(log[0].headers.Get("X-Varnox-Origin-Host"), "API.openai.com");
  EXPECT_EQ(log[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(log[0].headers.Has("X-Api-Key"));
  EXPECT_FALSE(log[0].headers.Has("Api-Key"));
  EXPECT_EQ(log[0].body, "{\"model\":\"m\"}");

  // A redirect is relayed, not followed; a chunked upload counts -1.
  auto redirect =
      Curl({"-x", ProxyArg(*s), "--cacert", bundle, "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H",
            "Transfer-Encoding: chunked", "--data-binary", "{}", "https://api.openai.com/v1/responses"});
  EXPECT_EQ(redirect.out, "307 https://api.openai.com/elsewhere");
  ASSERT_EQ(gw.Log().size(), 2u);
  EXPECT_EQ(gw.Log()[1].body, "{}");

  // A large upload streams on (curl waits for "100 Continue" first); the answer's hop-by-hop
  // headers stay behind, a header its Connection names passes.
  std::string big(2 << 20, 'x');
  std::ofstream(Root() + "/big.json") << big;
  auto large = Curl({"-x", ProxyArg(*s), "--cacert", bundle, "-D", "-", "--data-binary", "@" + Root() + "/big.json",
                     "https://api.openai.com/v1/messages"});
  EXPECT_EQ(large.exit_code, 0) << large.err;
  EXPECT_THAT(large.out, HasSubstr("X-Named: 1\r\n"));
  EXPECT_THAT(large.out, Not(HasSubstr("Keep-Alive")));
  EXPECT_THAT(large.out, Not(HasSubstr("Upgrade")));
  ASSERT_EQ(gw.Log().size(), 3u);
  EXPECT_EQ(gw.Log()[2].body.size(), big.size());
  EXPECT_FALSE(gw.Log()[2].headers.Has("Expect"));

  // A client that refuses the leaf: the handshake fails and says so.
  auto untrusted = Curl({"-x", ProxyArg(*s), "https://api.openai.com/v1/messages"});
  EXPECT_NE(untrusted.exit_code, 0);

  auto fwd = ProxyAudit("mitm-forward");
  ASSERT_EQ(fwd.size(), 3u);
  EXPECT_EQ(fwd[0]["host"], "API.openai.com");
  EXPECT_EQ(fwd[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(fwd[0]["method"], "POST");
  EXPECT_EQ(fwd[0]["status"], 200);
  EXPECT_EQ(fwd[0]["req_bytes"], 13);
  EXPECT_TRUE(fwd[0]["ms"].is_number_integer());
  EXPECT_EQ(fwd[1]["status"], 307);
  EXPECT_EQ(fwd[1]["req_bytes"], -1);
  EXPECT_TRUE(fwd[0].contains("hash"));

  // A gateway that is not there: 502 and the stage.
  auto gone = Start({.GatewayURL = "http://127.0.0.1:1"});
  std::vector<Json> hs;
  for (auto& e : ProxyAudit("mitm-error", 1))
    if (e["stage"] == "tls-handshake") hs.push_back(e);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["host"], "api.openai.com");
  auto r502 = Curl({"-x", ProxyArg(*gone), "--cacert", Bundle(*gone), "-w", "%{http_code}", "--data-binary", "{}",
                    "https://api.openai.com/v1/messages"});
  EXPECT_EQ(r502.out, "gateway unavailable\n502");
  auto errs = ProxyAudit("mitm-error", 2);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1]["stage"], "gateway");
  EXPECT_EQ(errs[1]["path"], "/v1/messages");
}

TEST_F(ProxyServerTest, ThroughTheRealGatewayToTheVendor) {
  WriteGatewayFile("allowed-hosts.txt", "localhost\n");
  vendor_->Route("/v1/chat/completions", Reply{.body = "{\"id\":\"x\",\"choices\":[]}"});
  WriteGatewayFile("upstreams.json",
                   JsonRecord(Json{{"openai", vendor_->BaseURL() + "/v1"}, {"openai_key", "sk-vendor-key"}}));
  auto g = gateway::Server::New({.Listen = "127.0.0.1:0", .Token = kToken, .RootCAFile = pki_->caFile()});
  ASSERT_TRUE(g) << g.error().message();
  std::thread gt([&] { (void)(*g)->ListenAndServe(); });
  for (int i = 0; i < 500 && (*g)->BoundAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto s = Start({.GatewayURL = "http://" + (*g)->BoundAddr()});
  ASSERT_TRUE(s);
  auto r = Curl({"-x", ProxyArg(*s), "--cacert", Bundle(*s), "-H", "Authorization: Bearer sk-agent", "-H",
                 "Content-Type: application/json", "--data-binary",
                 R"({"model":"gpt","messages":[{"role":"user","content":"hi AKIAABCDEFGHIJKLMNOP"}]})",
                 "https://api.openai.com/v1/chat/completions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"x\",\"choices\":[]}");
  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-vendor-key");
  EXPECT_THAT(reqs[0].body, HasSubstr("hi AKI****"));  // masked on the way
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("AKIAABCDEFGHIJKLMNOP")));
  EXPECT_THAT(reqs[0].body, HasSubstr("varnox-guard"));  // the guard prompt went in
  (*g)->Shutdown();
  gt.join();
  auto fwd = ProxyAudit("mitm-forward");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0]["status"], 200);
}

TEST_F(ProxyServerTest, OtherCallsTakeTheVendorRoad) {
  vendor_->Route("/v1/models", Reply{.body = "{\"data\":[]}"});
  vendor_->Route("/moved", Reply{.status = 302, .headers = {{"Location", "https://api.openai.com/v1/models"}}});
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
  vendor_->Route("/gz",
                 Reply{.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}}, .body = gz});
  vendor_->Route("/cut", Reply{.chunks = {"part one;", "part two;"}, .cut = true});
  auto s = Start({.VendorBase = vendor_->BaseURL() + "/ignored/path", .RootCAFile = pki_->caFile()});
  ASSERT_TRUE(s);
  std::string bundle = Bundle(*s);
  std::vector<std::string> base = {"-x", ProxyArg(*s), "--cacert", bundle};
  auto with = [&](std::vector<std::string> more) {
    auto a = base;
    a.insert(a.end(), more.begin(), more.end());
    return Curl(a);
  };

  auto models =
      with({"-H", "Authorization: Bearer sk-agent", "-H", "X-Api-Key: " + std::string(kToken), "-H",
            "Api-Key: vxs.cHJvag.dGFn", "-H", "Proxy-Connection: keep-alive", "https://api.openai.com/v1/models"});
  EXPECT_EQ(models.out, "{\"data\":[]}");
  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-agent");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "");  // the proxy's token stays local
  EXPECT_EQ(reqs[0].Header("Api-Key"), "");    // and so does a project-scoped one
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + std::to_string(vendor_->port()));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");

  auto moved = with({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "https://api.openai.com/moved"});
  EXPECT_EQ(moved.out, "302 https://api.openai.com/v1/models");
  auto gzipped = with({"-D", "-", "https://api.openai.com/gz"});
  EXPECT_THAT(gzipped.out, HasSubstr("Content-Encoding: gzip\r\n"));
  EXPECT_EQ(gzipped.out.substr(gzipped.out.size() - gz.size()), gz);

  // An upstream dying mid-body leaves the agent with a cut transfer, never a complete one.
  auto cut = with({"https://api.openai.com/cut"});
  EXPECT_NE(cut.exit_code, 0);
  EXPECT_EQ(cut.out, "part one;part two;");

  // A Host naming another host is refused: it would carry the request past the set.
  auto other = with({"-w", "%{http_code}", "-H", "Host: evil.example", "https://api.openai.com/v1/models"});
  EXPECT_EQ(other.out, "bad request\n400");
  auto port = with(
      {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: API.OPENAI.COM:443", "https://api.openai.com/v1/models"});
  EXPECT_EQ(port.out, "200");

  // A pooled connection the vendor dropped without saying so is not used again.
  vendor_->Route("/drop", Reply{.body = "once", .drop_after = true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(with({"https://api.openai.com/drop"}).out, "once") << i;

  // Upstream connections are reused.
  EXPECT_LT(vendor_->Connections(), static_cast<int>(vendor_->Requests().size()));

  auto vend = ProxyAudit("mitm-vendor");
  ASSERT_GE(vend.size(), 4u);
  EXPECT_EQ(vend[0]["host"], "api.openai.com");
  EXPECT_EQ(vend[0]["path"], "/v1/models");
  EXPECT_EQ(vend[0]["method"], "GET");
  EXPECT_EQ(vend[0]["req_bytes"], 0);
  auto errs = ProxyAudit("mitm-error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["stage"], "vendor-request");
  EXPECT_FALSE(errs[0].contains("path"));

  // An unparsable vendor base and an unreachable vendor.
  auto bad = Start({.VendorBase = "::not a url", .RootCAFile = pki_->caFile()});
  auto b =
      Curl({"-x", ProxyArg(*bad), "--cacert", Bundle(*bad), "-w", "%{http_code}", "https://api.openai.com/v1/models"});
  EXPECT_EQ(b.out, "vendor base invalid\n502");
  auto down = Start({.VendorBase = "https://127.0.0.1:1", .RootCAFile = pki_->caFile()});
  auto d = Curl(
      {"-x", ProxyArg(*down), "--cacert", Bundle(*down), "-w", "%{http_code}", "https://api.openai.com/v1/models"});
  EXPECT_EQ(d.out, "vendor unavailable\n502");
}

TEST_F(ProxyServerTest, RefusalsAndPlainHTTP) {
  FakeHTTP plain([](const Recorded&, httpd::ResponseWriter& w) {
    w.header().Set("Connection", "close");
    w.header().Set("X-Kept", "1");
    w.Write("plain body");
  });
  auto deny = Start({.DenyTunnel = true});
  ASSERT_TRUE(deny);
  int fd = connectTo(deny->Port());
  sendAll(fd, "CONNECT Example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  std::string ans = readUntil(fd, "（不转发）\n");
  close(fd);
  EXPECT_THAT(ans, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(ans, HasSubstr("\r\n\r\nvarnox: 该域名不在接管名单内，已拒绝（不转发）\n"));
  // Plain HTTP outside the set is refused as well under DenyTunnel.
  auto p = Curl({"-x", ProxyArg(*deny), "-w", "%{http_code}", plain.URL() + "/x"});
  EXPECT_EQ(p.out, "varnox: 该域名不在接管名单内，已拒绝（不转发）\n403");
  auto denied = ProxyAudit("mitm-tunnel-denied", 2);
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0]["host"], "Example.com");
  EXPECT_EQ(denied[0]["port"], "443");
  EXPECT_EQ(denied[0]["status"], 403);
  EXPECT_EQ(denied[1]["port"], std::to_string(plain.Port()));
  auto plainDefault = Curl({"-x", ProxyArg(*deny), "-o", "/dev/null", "-w", "%{http_code}", "http://example.com/"});
  EXPECT_EQ(plainDefault.out, "403");
  EXPECT_EQ(ProxyAudit("mitm-tunnel-denied", 3).back()["port"], "80");

  auto open = Start({});
  ASSERT_TRUE(open);
  // A client stalled inside its header holds up nobody else.
  int stalled = connectTo(open->Port());
  sendAll(stalled, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 12");
  fd = connectTo(open->Port());
  sendAll(fd, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(readUntil(fd, "required\n"), HasSubstr("400 Bad Request\r\n"));
  close(fd);
  // A transfer coding without a final chunked has no known end: refused.
  fd = connectTo(open->Port());
  sendAll(fd, "POST " + plain.URL() +
                  "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
  EXPECT_THAT(readAll(fd), HasSubstr("400 Bad Request"));
  close(fd);
  EXPECT_TRUE(plain.Log().empty());
  auto relayed = Curl({"-x", ProxyArg(*open), "-D", "-", plain.URL() + "/x?q=1"});
  EXPECT_THAT(relayed.out, HasSubstr("X-Kept: 1"));
  EXPECT_THAT(relayed.out, HasSubstr("plain body"));
  ASSERT_EQ(plain.Log().size(), 1u);
  EXPECT_EQ(plain.Log()[0].target, "/x?q=1");
  auto pl = ProxyAudit("mitm-plain", 1);
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(pl[0]["host"], "127.0.0.1");
  EXPECT_EQ(pl[0]["path"], "/x");
  EXPECT_EQ(pl[0]["status"], 200);
  EXPECT_EQ(pl[0]["bytes"], 10);
  auto gone = Curl({"-x", ProxyArg(*open), "-w", "%{http_code}", "http://127.0.0.1:1/"});
  EXPECT_EQ(gone.out, "upstream unavailable\n502");
  EXPECT_EQ(ProxyAudit("mitm-error").back()["stage"], "plain");
  close(stalled);
}

// A request framed twice reaches the upstream with one framing: the chunked one, and nothing
// after it on that connection is taken as a second request.
TEST_F(ProxyServerTest, ConflictingFramingIsNotPassedOn) {
  auto listener = testutil::ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  int ln = listener.fd;
  int upPort = listener.port;
  std::string seen;
  std::thread up([&] {
    int c = accept(ln, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    seen = readUntil(c, "0\r\n\r\n");
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Anything more on this connection would be a smuggled request.
    timeval shortTv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &shortTv, sizeof shortTv);
    seen += readAll(c);
    close(c);
  });
  auto s = Start({});
  ASSERT_TRUE(s);
  int fd = connectTo(s->Port());
  std::string url = "http://127.0.0.1:" + std::to_string(upPort) + "/a";
  sendAll(fd, "POST " + url +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\nGET " +
                  url + "/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string ans = readAll(fd);
  close(fd);
  up.join();
  close(ln);
  EXPECT_THAT(ans, HasSubstr("200 OK"));
  EXPECT_THAT(ans, HasSubstr("Connection: close"));
  EXPECT_THAT(seen, HasSubstr("hello"));
  EXPECT_THAT(seen, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(seen, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(seen, Not(HasSubstr("smuggled")));
}

// An agent whose upload breaks off midway: the upstream sees the pieces so far and the end of
// the connection, never the final chunk that would make the body look complete.
TEST_F(ProxyServerTest, UploadCutMidwayStaysCut) {
  auto listener = testutil::ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  int ln = listener.fd;
  std::string seen;
  std::thread up([&] {
    int c = accept(ln, nullptr, nullptr);
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    seen = readAll(c);
    close(c);
  });
  auto s = Start({});
  ASSERT_TRUE(s);
  int fd = connectTo(s->Port());
  sendAll(fd, "POST http://127.0.0.1:" + std::to_string(listener.port) +
                  "/up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst;\r\n");
  close(fd);
  up.join();
  close(ln);
  EXPECT_THAT(seen, HasSubstr("first;"));
  EXPECT_THAT(seen, Not(HasSubstr("0\r\n\r\n")));
}

TEST_F(ProxyServerTest, BlindTunnelOutlivesCloseAndEndsWithEitherSide) {
  vendor_->Route("/t", Reply{.body = "through"});
  auto s = Start({});
  ASSERT_TRUE(s);
  // curl end to end to a local TLS server outside the set.
  auto r = Curl({"-x", ProxyArg(*s), "--cacert", pki_->caFile(), vendor_->BaseURL() + "/t"});
  EXPECT_EQ(r.out, "through") << r.err;
  auto t = ProxyAudit("mitm-tunnel");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["host"], "localhost");
  EXPECT_EQ(t[0]["port"], std::to_string(vendor_->port()));

  // An echo peer: the tunnel keeps running after Close, and ends when the peer closes.
  auto listener = testutil::ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  int ln = listener.fd;
  std::thread echo([&] {
    int c = accept(ln, nullptr, nullptr);
    char buf[64];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n > 0) sendAll(c, std::string_view(buf, static_cast<size_t>(n)));
    close(c);
  });
  int fd = connectTo(s->Port());
  sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(listener.port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readUntil(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(s->Close());
  EXPECT_LT(connectTo(s->Port()), 0);  // the port is free
  sendAll(fd, "ping");
  EXPECT_EQ(readAll(fd), "ping");  // echoed, then the end when the peer closed
  close(fd);
  echo.join();
  close(ln);
}

// Node clients from the committed lockfile, installed once per build tree.
std::string NodeDir(std::string* why) {
  std::string dir = std::string(VARNOX_BINARY_DIR) + "/tests/e2e/proxy-node";
  return e2e::NpmInstall("tests/e2e/proxy-node", "tests/e2e/proxy-node", {"clients.mjs"},
                         {dir + "/node_modules/undici/package.json", dir + "/node_modules/ws/package.json"}, "", why);
}

TEST_F(ProxyServerTest, NodeClientsThroughTheProxy) {
  std::string why;
  std::string node = NodeDir(&why);
  if (node.empty()) GTEST_SKIP() << why;
  std::atomic<bool> refuse{false};
  FakeHTTP gw([&](const Recorded& r, httpd::ResponseWriter& w) {
    if (refuse) {
      httpd::WriteError(w, 401, "unauthorized");
      return;
    }
    if (r.target == "/v1/responses") {
      w.header().Set("Content-Type", "text/event-stream");
      w.Write(
          "event: response.created\ndata: {\"id\":1}\n\ndata: {\"type\":\"response.completed\"}\n\ndata: [DONE]\n\n");
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.Write("{\"choices\":[]}");
  });
  auto s = Start({.GatewayURL = gw.URL(), .VendorBase = vendor_->BaseURL(), .RootCAFile = pki_->caFile()});
  ASSERT_TRUE(s);
  std::string bundle = Bundle(*s);
  auto run = [&](const std::string& mode) {
    auto r = platform::Run({.argv = {"/usr/bin/env", "node", node + "/clients.mjs", mode, ProxyArg(*s)},
                            .timeout = 60s,
                            .env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + Root(),
                                                            "NODE_EXTRA_CA_CERTS=" + bundle}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return r ? r->out : "";
  };

  EXPECT_EQ(run("undici"), "{\"status\":200,\"body\":\"{\\\"choices\\\":[]}\"}\n");
  ASSERT_EQ(gw.Log().size(), 1u);
  EXPECT_EQ(gw.Log()[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);

  std::string ws = run("ws");
  EXPECT_THAT(ws, HasSubstr("{\"protocol\":\"a\"}\n"));
  EXPECT_THAT(ws, HasSubstr("{\"messages\":[\"{\\\"id\\\":1,\\\"type\\\":\\\"response.created\\\"}\","
                            "\"{\\\"type\\\":\\\"response.completed\\\"}\"]}\n"));
  EXPECT_THAT(ws, HasSubstr("{\"close\":1003,\"reason\":\"unsupported request frame\"}\n"));
  ASSERT_EQ(gw.Log().size(), 2u);
  EXPECT_EQ(gw.Log()[1].method, "POST");
  EXPECT_EQ(gw.Log()[1].target, "/v1/responses");
  EXPECT_EQ(gw.Log()[1].body, "{\"model\":\"gpt\",\"input\":\"hi\"}");
  EXPECT_EQ(gw.Log()[1].headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(gw.Log()[1].headers.Has("Sec-Websocket-Key"));

  refuse = true;
  std::string refused = run("ws");
  EXPECT_THAT(refused, HasSubstr("{\"close\":1011,\"reason\":\"gateway unavailable\"}\n"));
  bool forward = false;
  for (const auto& rec : ProxyAudit("mitm-ws-bridge"))
    forward = forward || (rec.value("stage", "") == "forward" && rec.value("err", "") == "proxy: 网关返回 401");
  EXPECT_TRUE(forward);

  // An upgrade outside the model paths is not bridged: it goes on to the vendor as a request.
  size_t before = gw.Log().size();
  auto file = Curl({"-x", ProxyArg(*s), "--cacert", bundle, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                    "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Version: 13",
                    "https://api.openai.com/file?p=x"});
  EXPECT_EQ(file.out, "404");
  EXPECT_EQ(gw.Log().size(), before);
  auto reqs = vendor_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, "/file?p=x");
  EXPECT_EQ(reqs.back().Header("Authorization"), "");
  EXPECT_EQ(reqs.back().Header("Upgrade"), "");
}

}  // namespace
}  // namespace varnox::proxy
