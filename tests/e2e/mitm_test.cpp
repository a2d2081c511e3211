// `varnox mitm serve` end to end: the built varnox in front of `gateway serve`, which has a
// fake HTTPS vendor on localhost as its upstream; the vendor road goes to the same fake
// through --vendor-base. Each test runs in a network namespace of its own (the test process
// unshares it before anything starts), so no vendor host can be resolved or reached.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <regex>
#include <sstream>

#include "base/strutil.h"
#include "base/testing/loopback.h"

#include "gateway/testing/fake_vendor.h"
#include "npm_fixtures.h"
#include "serve_home.h"

namespace e2e {
namespace {

using varnox::gateway::testing::FakeVendor;
using varnox::gateway::testing::Logged;
using varnox::gateway::testing::Reply;
using varnox::gateway::testing::TestPKI;

// s holds sub.
#define EXPECT_HAS(s, sub) EXPECT_NE(std::string(s).find(sub), std::string::npos) << (s)

// This process (and everything it starts from now on) in a network namespace of its own with
// only loopback up; false when that cannot be had.
bool PrivateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return up;
}

std::optional<Reply> Vendor(const Logged& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  Reply r;
  if (path == "/v1/responses" && req.body.find("please-hang") != std::string::npos) {
    r.hang = true;
    return r;
  }
  if (path == "/v1/responses") {
    r.headers = {{"Content-Type", "text/event-stream"}};
    // The second event carries its type only in the event line.
    r.chunks = {SSE({{"response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"}}),
                SSE({{"response.output_text.delta", R"({"delta":"hi"})"}}),
                SSE({{"response.completed", R"({"type":"response.completed","response":{"id":"resp_1"}})"}}),
                "data: [DONE]\n\n"};
    return r;
  }
  if (path == "/v1/chat/completions") {
    r.body =
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hello via proxy"}}]})";
    return r;
  }
  if (path == "/v1/models") {
    r.body = R"({"object":"list","data":[{"id":"fake-model-from-vendor"}]})";
    return r;
  }
  return std::nullopt;
}

// The ws client with https-proxy-agent (tests/e2e/wsclient).
std::string WsClientDir(std::string* why) {
  return NpmInstall("tests/e2e/wsclient", "tests/e2e/wsclient-node", {"client.mjs"},
                    {"node_modules/ws/package.json", "node_modules/https-proxy-agent/package.json"}, "", why);
}

class MitmServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // npm ci needs the registry: install before the network goes away.
    wsDir_ = WsClientDir(&wsWhy_);
    if (!PrivateNetwork()) GTEST_SKIP() << "needs root to make a network namespace";
    fs::create_directories(base_ + "/pki");
    pki_ = std::make_unique<TestPKI>(base_ + "/pki");
    auto leaf = pki_->MakeLeaf("vendor", {"localhost"});
    vendor_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf.cert, .key = leaf.key});
    vendor_->Respond(Vendor);
    WriteFile(root_ + "/gateway/allowed-hosts.txt", "localhost\n");
    WriteFile(root_ + "/gateway/upstreams.json",
              "{\"openai\": \"" + vendor_->BaseURL() + "\", \"openai_key\": \"sk-openai-vendor\"}");
    ::chmod((root_ + "/gateway").c_str(), 0700);
    gwPort_ = FreePort();
    Spawn({Bin("bin/varnox"), "gateway", "serve", "--port", std::to_string(gwPort_), "--ca-file", pki_->caFile()},
          {"VARNOX_GATEWAY_SANDBOX=0"}, base_ + "/gateway.out");
    for (int i = 0; i < 500; ++i) {
      if (Curl({"http://127.0.0.1:" + std::to_string(gwPort_) + "/healthz"}) == "ok 200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    token_ = Slurp(root_ + "/gateway/token");
  }
  void TearDown() override {
    vendor_.reset();
    ServeTest::TearDown();
  }
  std::string gateway() const { return "http://127.0.0.1:" + std::to_string(gwPort_); }
  // mitm serve with the vendor road on the fake vendor; waits for its last start-up line.
  pid_t Mitm(int port, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {Bin("bin/varnox"),    "mitm",      "serve",       "--port",
                                     std::to_string(port), "--gateway", gateway(),     "--vendor-base",
                                     vendor_->BaseURL(),   "--ca-file", pki_->caFile()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    out_ = base_ + "/mitm-" + std::to_string(port) + ".out";
    pid_t pid = Spawn(argv, env, out_);
    for (int i = 0; i < 500; ++i) {
      if (Slurp(out_).find("旁路：") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
  }
  // The ws client through the proxy: its JSON result.
  varnox::Json Ws(int port, const std::string& url, const std::string& protos, std::vector<std::string> msgs) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "node", wsDir_ + "/client.mjs", "http://127.0.0.1:" + std::to_string(port), url, protos};
    argv.insert(argv.end(), msgs.begin(), msgs.end());
    auto r = varnox::platform::Run(
        {.argv = argv,
         .timeout = std::chrono::seconds(60),
         .env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         "NODE_EXTRA_CA_CERTS=" + root_ + "/gateway/mitm-ca.pem"}});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
    auto j = varnox::ParseJson(r ? r->out : "");
    EXPECT_TRUE(j) << (r ? r->out + r->err : "");
    return j ? *j : varnox::Json();
  }
  // The proxy's records of one event, once at least atLeast of them are there (the proxy
  // appends off the request path) or 10 seconds have passed.
  std::vector<varnox::Json> ProxyEvents(const std::string& event, size_t atLeast = 0) const {
    std::vector<varnox::Json> out;
    for (int i = 0; i < 500; i++) {
      out.clear();
      for (auto& j : AuditLines("proxy.jsonl"))
        if (j["event"] == event) out.push_back(j);
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  // Nothing listens on the port any more: it can be listened on again (connections of the
  // old listener may still linger in TIME_WAIT).
  static bool PortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
  }

  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<FakeVendor> vendor_;
  int gwPort_ = 0;
  std::string token_, out_, wsDir_, wsWhy_;
};

TEST_F(MitmServeTest, LinesModelCallAndSignal) {
  int port = FreePort();
  pid_t pid = Mitm(port);
  std::string bundle = root_ + "/gateway/mitm-ca.pem";
  std::string p = std::to_string(port);
  EXPECT_EQ(Slurp(out_),
            "mitm proxy listening http://127.0.0.1:" + p + " → 网关 " + gateway() + "\nca=" + bundle +
                "\n用法：HTTPS_PROXY=http://127.0.0.1:" + p + " SSL_CERT_FILE=" + bundle +
                " <客户端>\nGUI 应用：加 --proxy-server=127.0.0.1:" + p +
                "\n旁路：已拒绝（不在接管名单里的域名一律 403，不转发；要 passthrough 加 --allow-tunnel）\n");
  std::string pem = Slurp(bundle);
  std::string system = Slurp("/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(pem.substr(0, system.size()), system);
  EXPECT_HAS(pem.substr(system.size()), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(Mode(bundle), 0600u);

  // A model call with curl: the gateway gets it with the machine token, the vendor with its
  // own key and the masked body.
  std::string got = Curl({"-x", "http://127.0.0.1:" + p, "--cacert", bundle, "-H", "Authorization: Bearer sk-agent-own",
                          "https://api.openai.com/v1/chat/completions", "-H", "Content-Type: application/json", "-d",
                          R"({"model":"gpt-x","messages":[{"role":"user","content":"password=hunter22"}]})"});
  EXPECT_HAS(got, "hello via proxy");
  EXPECT_HAS(got, " 200");
  auto reqs = vendor_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("authorization"), "Bearer sk-openai-vendor");
  EXPECT_EQ(reqs.back().body.find("hunter22"), std::string::npos);
  auto fwd = ProxyEvents("mitm-forward", 1);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0]["status"], 200);
  // A host outside the set is refused, not tunnelled.
  EXPECT_HAS(Curl({"-x", "http://127.0.0.1:" + p, "http://example.com/"}), " 403");

  ::kill(pid, SIGINT);
  int st = Reap(pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(Slurp(out_).ends_with("\nmitm proxy stopped\n"));
  EXPECT_TRUE(PortFree(port));

  // SIGTERM ends it the same way.
  int port2 = FreePort();
  pid_t pid2 = Mitm(port2, {"--allow-tunnel", "--ca-out", base_ + "/out/b.pem"});
  EXPECT_HAS(Slurp(out_), "ca=" + base_ + "/out/b.pem\n");
  EXPECT_HAS(Slurp(out_), "旁路：允许（原样隧道到名单外的域名）\n");
  ::kill(pid2, SIGTERM);
  st = Reap(pid2);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(Slurp(out_).ends_with("mitm proxy stopped\n"));
}

TEST_F(MitmServeTest, WordsAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"mitm"}, "usage: varnox mitm serve [--port N]"},
      {{"mitm", "start"}, "usage: varnox mitm serve [--port N]"},
      {{"mitm", "serve", "--port=9000"}, "mitm: 未知参数 \"--port=9000\""},
      {{"mitm", "serve", "--port"}, "mitm: --port 缺参数"},
      {{"mitm", "serve", "--port", "0"}, "mitm: --port 非法: \"0\"（应为 1..65535）"},
      {{"mitm", "serve", "--port", "70000"}, "mitm: --port 非法: \"70000\"（应为 1..65535）"},
      {{"mitm", "serve", "--gateway", "http://192.0.2.1:9999"},
       "mitm: --gateway 只允许回环地址: \"http://192.0.2.1:9999\""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words);
    EXPECT_NE(r.code, 0);
    EXPECT_HAS(r.err, c.want) << c.words.back();
    EXPECT_EQ(r.out, "");
  }
  // A port already taken, and no machine token.
  auto taken = varnox::testutil::ListenOnLoopback(1);
  ASSERT_GE(taken.fd, 0);
  auto busy = Run({"mitm", "serve", "--port", std::to_string(taken.port), "--gateway", gateway()});
  close(taken.fd);
  EXPECT_EQ(busy.code, 1);
  EXPECT_HAS(busy.err, "error: mitm: 监听失败: ");
  fs::remove(root_ + "/gateway/token");
  auto noToken = Run({"mitm", "serve", "--port", std::to_string(FreePort())});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_HAS(noToken.err, "error: mitm: 读网关 token 失败（先跑 varnox gateway serve）: ");
}

TEST_F(MitmServeTest, WebSocketBridgeWithTheWsClient) {
  if (wsDir_.empty()) GTEST_SKIP() << "ws client not installable here: " << wsWhy_;
  int port = FreePort();
  Mitm(port);
  auto s = Ws(port, "wss://api.openai.com/v1/responses", "a,b",
              {R"({"type":"response.create","response":{"model":"gpt-x","input":"password=hunter22"}})", "[1]"});
  EXPECT_EQ(s["protocol"], "a");
  EXPECT_EQ(s["error"], nullptr);
  ASSERT_EQ(s["frames"].size(), 3u) << s.dump();
  EXPECT_EQ(s["frames"][0]["text"], R"({"type":"response.created","response":{"id":"resp_1"}})");
  EXPECT_EQ(s["frames"][1]["text"], R"({"delta":"hi","type":"response.output_text.delta"})");
  EXPECT_EQ(s["frames"][2]["text"], R"({"type":"response.completed","response":{"id":"resp_1"}})");
  EXPECT_EQ(s["code"], 1003);
  EXPECT_EQ(s["reason"], "unsupported request frame");
  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/responses");
  EXPECT_HAS(reqs[0].body, "\"model\":\"gpt-x\"");
  EXPECT_EQ(reqs[0].body.find("hunter22"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("response.create"), std::string::npos);
  auto bridge = ProxyEvents("mitm-ws-bridge", 2);
  ASSERT_EQ(bridge.size(), 2u);
  EXPECT_EQ(bridge[0]["stage"], "handshake");
  EXPECT_EQ(bridge[1]["stage"], "frame");
  EXPECT_EQ(ProxyEvents("mitm-ws-unsupported", 1).at(0)["stage"], "frame-parse");

  // An upgrade outside the model paths never reaches the gateway with the machine token: it
  // takes the vendor road with the agent's own headers.
  auto f = Ws(port, "wss://api.openai.com/file?p=x", "", {});
  EXPECT_HAS(f["error"].get<std::string>(), "Unexpected server response: 404");
  reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/file?p=x");
  for (const auto& [k, v] : reqs[1].headers) EXPECT_EQ(v.find(token_), std::string::npos) << k;
  EXPECT_EQ(ProxyEvents("mitm-vendor", 1).back()["path"], "/file");
  EXPECT_EQ(ProxyEvents("mitm-ws-bridge").size(), 2u);
}

TEST_F(MitmServeTest, GatewayRefusalClosesWith1011AndAHangingExchangeStallsNoOne) {
  if (wsDir_.empty()) GTEST_SKIP() << "ws client not installable here: " << wsWhy_;
  int port = FreePort();
  Mitm(port);
  // A message whose answer hangs upstream; meanwhile a model call on another connection is
  // answered at once.
  std::string hangOut = base_ + "/hang.out";
  pid_t hanging =
      Spawn({"/usr/bin/env", "node", wsDir_ + "/client.mjs", "http://127.0.0.1:" + std::to_string(port),
             "wss://api.openai.com/v1/responses", "", R"({"input":"please-hang"})"},
            {"NODE_EXTRA_CA_CERTS=" + root_ + "/gateway/mitm-ca.pem", "PATH=/usr/local/bin:/usr/bin:/bin"}, hangOut);
  for (int i = 0; i < 500 && vendor_->Requests().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(vendor_->Requests().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = Curl({"-x", "http://127.0.0.1:" + std::to_string(port), "--cacert", root_ + "/gateway/mitm-ca.pem",
                          "https://api.openai.com/v1/chat/completions", "-d", R"({"model":"m","messages":[]})"});
  EXPECT_HAS(got, "hello via proxy");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::kill(hanging, SIGKILL);

  // A proxy whose token the gateway does not accept: 1011 and the status in the audit.
  WriteFile(root_ + "/gateway/token", std::string(64, 'f'));
  int port2 = FreePort();
  Mitm(port2);
  auto s = Ws(port2, "wss://api.openai.com/v1/responses", "", {R"({"type":"response.create","response":{}})"});
  EXPECT_EQ(s["code"], 1011);
  EXPECT_EQ(s["reason"], "gateway unavailable");
  auto fwd = ProxyEvents("mitm-ws-bridge", 3);
  ASSERT_FALSE(fwd.empty());
  EXPECT_EQ(fwd.back()["stage"], "forward");
  EXPECT_EQ(fwd.back()["err"], "proxy: 网关返回 401");
}

// The doctor's outside address on an interface of the test's network, with a listener, so
// that the sandbox's refusal of it is a real refusal.
class OutsideAddress {
 public:
  bool Up() {
    if (std::system("ip link add vx0 type veth peer name vx1 && ip addr add 1.1.1.1/32 dev vx0 && ip link set vx0 up "
                    "&& ip link set vx1 up") != 0)
      return false;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, "1.1.1.1", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) return false;
    th_ = std::thread([fd = fd_] {
      for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;) close(c);
    });
    return true;
  }
  ~OutsideAddress() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR), close(fd_);
    if (th_.joinable()) th_.join();
  }

 private:
  int fd_ = -1;
  std::thread th_;
};

// A Chromium-stack app launched directly: its own configuration copied into a private HOME,
// the proxy variables, the proxy flag and the leaf pins, and no secret of ours.
TEST_F(MitmServeTest, LaunchedAppGetsPrivateHomeProxyAndPins) {
  WriteFile(home_ + "/.minimax/config.yaml", "provider:\n  minimax:\n    api_key: sk-minimax-own\n");
  std::string app = base_ + "/MiniMaxApp";
  fs::copy_file("/bin/sh", app);
  std::string report = base_ + "/report";
  int port = FreePort();
  std::string p = std::to_string(port);
  pid_t pid =
      Mitm(port,
           {"--agent", "minimax", "--launch", app, "--launch-arg", "-c", "--launch-arg",
            "{ for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done; env; cat \"$HOME/.minimax/config.yaml\"; } > " +
                report + "; sleep 2"},
           {"VARNOX_PASSPHRASE=secret-pass-phrase", "OPENAI_API_KEY=sk-secret-vendor", "VARNOX_SEAL_PASS=seal-secret"});
  for (int i = 0; i < 250 && Slurp(report).find("sk-minimax-own") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out = Slurp(out_), r = Slurp(report);
  std::string gh = root_ + "/run/gui-home/minimax";
  EXPECT_TRUE(out.starts_with(
      "厂商主机放行（MiniMax Code）：agent-stream.minimaxi.com filecdn.minimaxi.com\nmitm proxy listening "))
      << out;
  EXPECT_HAS(out, "私有 HOME：" + gh + "（已搬 MiniMax Code）\n  · .minimax/config.yaml\n");
  EXPECT_HAS(r, "sk-minimax-own");
  EXPECT_HAS(r, "\nHOME=" + gh + "\n");
  EXPECT_HAS(r, "\nHTTPS_PROXY=http://127.0.0.1:" + p + "\n");
  EXPECT_HAS(r, "\nSSL_CERT_FILE=" + root_ + "/gateway/mitm-ca.pem\n");
  for (const char* secret : {"secret-pass-phrase", "sk-secret-vendor", "seal-secret"})
    EXPECT_EQ(r.find(secret), std::string::npos) << secret;
  EXPECT_HAS(r, "arg=--proxy-server=127.0.0.1:" + p + "\n");

  // The pins are those of the leaves the proxy serves: one per intercepted host.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r, m, std::regex("arg=--ignore-certificate-errors-spki-list=([^\n]*)\n"))) << r;
  std::vector<std::string> pins;
  for (std::string rest = m[1].str(); !rest.empty();) {
    size_t c = rest.find(',');
    pins.push_back(rest.substr(0, c));
    rest = c == std::string::npos ? "" : rest.substr(c + 1);
  }
  EXPECT_HAS(out, "Chromium 栈：已注入 --proxy-server 与 " + std::to_string(pins.size()) + " 个叶子 SPKI 白名单\n");
  EXPECT_EQ(pins.size(), 16u);  // the gateway's 14 hosts and the app's two
  EXPECT_HAS(out, "启动：" + app + " -c ");
  auto pin = Exec({"/bin/sh", "-c",
                   "openssl s_client -proxy 127.0.0.1:" + p +
                       " -connect api.openai.com:443 -servername api.openai.com </dev/null 2>/dev/null | openssl x509 "
                       "-pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"});
  std::string want(varnox::TrimSpace(pin.out));
  EXPECT_EQ(want.size(), 44u) << pin.out << pin.err;
  EXPECT_NE(std::find(pins.begin(), pins.end(), want), pins.end()) << want;

  // The app's end ends the command.
  int st = -1;
  for (int i = 0; i < 5 && st == -1; i++) st = Reap(pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Headless Chromium behind the proxy: it reaches an intercepted host only through the pins
// (the proxy's authority is in no trust store it reads); a wrong pin gets nothing.
TEST_F(MitmServeTest, HeadlessChromiumTrustsOnlyThePins) {
  if (!Exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  WriteFile(home_ + "/.minimax/config.yaml", "provider: {}\n");
  auto load = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--agent", "minimax", "--launch", "/usr/bin/chromium"};
    for (std::string a :
         {std::string("--headless"), std::string("--no-sandbox"), std::string("--disable-gpu"),
          std::string("--no-first-run"), "--user-data-dir=" + base_ + "/chromium", std::string("--dump-dom")}) {
      args.push_back("--launch-arg");
      args.push_back(a);
    }
    for (auto& e : extra) {
      args.push_back("--launch-arg");
      args.push_back(e);
    }
    args.push_back("--launch-arg");
    args.push_back("https://api.openai.com/v1/models");
    int port = FreePort();
    pid_t pid = Mitm(port, args);
    int st = -1;
    for (int i = 0; i < 6 && st == -1; i++) st = Reap(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Slurp(out_);
    return Slurp(out_);
  };
  std::string good = load({});
  EXPECT_HAS(good, "fake-model-from-vendor");
  size_t served = ProxyEvents("mitm-vendor", 1).size();
  EXPECT_GE(served, 1u);
  std::string bad = load({"--ignore-certificate-errors-spki-list=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  EXPECT_EQ(bad.find("fake-model-from-vendor"), std::string::npos) << bad;
  EXPECT_EQ(ProxyEvents("mitm-vendor").size(), served);  // no request got through the handshake
}

// The gui sandbox tier: the screen-recording self-test, the audit record, the doctor's lines,
// the start under the profile, and SIGINT ending the app's whole group.
TEST_F(MitmServeTest, GuiTierLaunchDoctorAndSignal) {
  OutsideAddress outside;
  ASSERT_TRUE(outside.Up());
  const std::vector<std::string> env = {"VARNOX_PASSPHRASE=-", "VARNOX_STANDIN_SCREENCAPTURE_DIR=" + base_ + "/screen"};
  ASSERT_EQ(Run({"init"}, env).code, 0);
  WriteFile(home_ + "/.minimax/config.yaml", "provider: {}\n");
  std::string app = base_ + "/GuiApp";
  fs::copy_file("/bin/sh", app);
  std::string pids = base_ + "/pids";
  int port = FreePort();
  pid_t pid = Mitm(port,
                   {"--agent", "minimax", "--sandbox", "gui", "--gui-root", base_ + "/extra", "--launch", app,
                    "--launch-arg", "-c", "--launch-arg", "sleep 60 & echo $$ $! > " + pids + "; wait"},
                   env);
  for (int i = 0; i < 500 && Slurp(pids).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out = Slurp(out_);
  ASSERT_FALSE(Slurp(pids).empty()) << out;
  EXPECT_HAS(out, "gui 档：已注入 --no-sandbox（外层含 deny 规则时 Chromium 无法嵌套沙箱）\n");
  EXPECT_HAS(out, "屏幕录制自检：无授权（screencapture 被拒");
  EXPECT_TRUE(std::regex_search(out, std::regex("\nOK  screen-recording-deny +expect=deny actual=deny "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nOK  proxy-port-allow +expect=allow actual=allow"))) << out;
  EXPECT_EQ(out.find("\nFAIL  "), std::string::npos) << out;
  EXPECT_HAS(out, "启动（gui 沙箱）：" + app + " -c ");
  EXPECT_HAS(out, " --no-sandbox\n");
  varnox::Json launch;
  for (auto& j : AuditLines("vault.jsonl"))
    if (j["event"] == "gui-sandbox-launch") launch = j;
  EXPECT_EQ(launch["agent"], "minimax");
  EXPECT_EQ(launch["tier"], "gui");
  EXPECT_EQ(launch["workdir"], root_ + "/run/gui-home/minimax");
  EXPECT_EQ(launch["screen_recording"], "denied");
  EXPECT_EQ(launch["gui_roots"], varnox::Json::array({base_ + "/extra"}));
  EXPECT_EQ(launch["inner_sandbox_kept"], false);

  std::istringstream in(Slurp(pids));
  pid_t shell = 0, child = 0;
  in >> shell >> child;
  ::kill(pid, SIGINT);
  int st = Reap(pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(Slurp(out_).ends_with("mitm proxy stopped\n"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    std::string stat = Slurp("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the app's child outlived the signal";

  // A launching chain that holds Screen Recording: refused, unless accepted, when the only
  // failed probe is the screen-recording one.
  WriteFile(base_ + "/screen/state", "granted");
  pid = Mitm(
      FreePort(),
      {"--agent", "minimax", "--sandbox", "gui", "--launch", app, "--launch-arg", "-c", "--launch-arg", "exit 0"}, env);
  st = Reap(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_EQ(Slurp(out_).find("启动（gui 沙箱）"), std::string::npos);
  pid = Mitm(FreePort(),
             {"--agent", "minimax", "--sandbox", "gui", "--i-accept-screen-recording", "--launch", app, "--launch-arg",
              "-c", "--launch-arg", "exit 0"},
             env);
  st = Reap(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Slurp(out_);
  out = Slurp(out_);
  EXPECT_HAS(out, "⚠️ 屏幕录制自检未通过，但已显式接受：screencapture 成功（exit=0）");
  EXPECT_HAS(out, "\nFAIL  screen-recording-deny  expect=deny actual=allow ");
  EXPECT_HAS(
      out, "⚠️ 已显式接受屏幕录制授权，忽略 screen-recording-deny 探针\n启动（gui 沙箱）：");
  for (auto& j : AuditLines("vault.jsonl"))
    if (j["event"] == "gui-sandbox-launch") launch = j;
  EXPECT_EQ(launch["screen_recording"], "granted");
  EXPECT_EQ(launch["accepted"], true);
}

// `varnox agent --mitm`: the run's own proxy, with the scoped token, its trust bundle in a
// temporary folder, and every host outside the interception set refused.
TEST_F(MitmServeTest, AgentRunBehindItsOwnProxy) {
  OutsideAddress outside;
  ASSERT_TRUE(outside.Up());
  const std::vector<std::string> env = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1", "VARNOX_PASSPHRASE=-",
                                        "TMPDIR=" + base_ + "/tmp"};
  fs::create_directories(base_ + "/tmp");
  ASSERT_EQ(Run({"init"}, env).code, 0);
  Put("a.txt", "alpha\n");
  ASSERT_EQ(Run({"lock", src_, "p"}, env).code, 0);
  const int proxyPort = FreePort();
  const std::string pp = std::to_string(proxyPort), gp = std::to_string(gwPort_);
  auto r = Run(
      {"agent", "p", "--mitm", "--gateway-port", gp, "--proxy-port", pp, "--", "sh", "-c",
       "curl -s -w ' %{http_code}\\n' https://api.openai.com/v1/chat/completions -H 'Content-Type: application/json' "
       "-d '{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"password=hunter22\"}]}'; "
       "curl -s -o /dev/null -w 'connect=%{http_connect}\\n' https://example.com/; "
       "curl -s -o /dev/null -w 'plain=%{http_code}\\n' http://example.com/; "
       "env | grep -E '^(HTTPS_PROXY|CURL_CA_BUNDLE)='; cat \"$CURL_CA_BUNDLE\" | grep -c 'BEGIN CERT' >/dev/null"},
      env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "hello via proxy");
  EXPECT_HAS(r.out, "} 200\n");
  EXPECT_HAS(r.out, "connect=403\n");
  EXPECT_HAS(r.out, "plain=403\n");
  EXPECT_HAS(r.out, "HTTPS_PROXY=http://127.0.0.1:" + pp + "\n");
  std::smatch m;
  std::string o = r.out;
  ASSERT_TRUE(std::regex_search(
      o, m, std::regex("CURL_CA_BUNDLE=(" + base_ + "/tmp/varnox-mitm-[A-Za-z0-9]{6})/ca-bundle.pem\n")))
      << r.out;
  EXPECT_FALSE(Exists(m[1].str())) << "the trust-bundle folder outlived the run";
  EXPECT_TRUE(PortFree(proxyPort));
  EXPECT_HAS(r.out, "agent settled exit=0 ");

  // The gateway got the call with the run's scoped token; the vendor with its own key only.
  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-openai-vendor");
  EXPECT_EQ(reqs[0].body.find("hunter22"), std::string::npos);
  for (const auto& [k, v] : reqs[0].headers) EXPECT_EQ(v.find("vxs."), std::string::npos) << k;
  auto fwd = ProxyEvents("mitm-forward", 1);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0]["host"], "api.openai.com");
  EXPECT_EQ(fwd[0]["status"], 200);
  auto denied = ProxyEvents("mitm-tunnel-denied", 2);
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0]["host"], "example.com");
  EXPECT_EQ(denied[0]["port"], "443");
  EXPECT_EQ(denied[1]["port"], "80");

  // Takeover by proxy: the agent's own configuration, copied unchanged into its private HOME.
  const std::string codex = "model = \"gpt-5\"\n# the user's own\n[profiles.x]\napi_key = \"sk-user\"\n";
  WriteFile(home_ + "/.codex/config.toml", codex);
  r = Run({"agent", "p", "--mitm", "--agent", "codex", "--gateway-port", gp, "--proxy-port", pp, "--", "sh", "-c",
           "cat \"$CODEX_HOME/config.toml\"; echo \"home=$HOME\""},
          env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(codex)) << r.out;
  EXPECT_HAS(r.out, "home=" + root_ + "/run/agent-home/home-");
  EXPECT_TRUE(fs::is_empty(root_ + "/run/agent-home"));
}

}  // namespace
}  // namespace e2e
