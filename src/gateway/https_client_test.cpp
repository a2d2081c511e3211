#include "gateway/https_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/testing/loopback.h"
#include "gateway/gateway_test_util.h"
#include "gateway/testing/fake_vendor.h"

namespace varnox::gateway {
namespace {

using testing::FakeVendor;
using testing::Reply;
using testing::TestPKI;

class HTTPSClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/varnox-pki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pki_ = new TestPKI(dir_);
    good_ = pki_->MakeLeaf("good", {"localhost"}, false, {"127.0.0.1", "::1"});
    other_ = pki_->MakeLeaf("other", {"otherhost.example"});
    unknown_ = pki_->MakeLeaf("unknown", {"localhost"}, /*self_signed=*/true);
  }
  static void TearDownTestSuite() {
    delete pki_;
    std::system(("rm -rf " + dir_).c_str());
  }

  std::shared_ptr<TLSClientConfig> Trusting() {
    auto t = TLSClientConfig::WithExtraCA(pki_->caFile());
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }

  static inline std::string dir_;
  static inline TestPKI* pki_ = nullptr;
  static inline TestPKI::Leaf good_, other_, unknown_;
};

TEST_F(HTTPSClient, ExchangeOverVerifiedTLS) {
  FakeVendor v({.cert = good_.cert, .key = good_.key});
  v.Route("/v1/models", Reply{.status = 200, .body = R"({"data":[]})"});
  auto tls = Trusting();
  auto r =
      HTTPSExchange({.url = v.BaseURL() + "/v1/models?x=1", .headers = {{"Authorization", "Bearer k"}}}, tls.get());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":[]})");
  ASSERT_EQ(v.Requests().size(), 1u);
  EXPECT_EQ(v.Requests()[0].target, "/v1/models?x=1");
  EXPECT_EQ(v.Requests()[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(v.Requests()[0].Header("Host"), "localhost:" + std::to_string(v.port()));

  // SSL_CERT_FILE selects the system roots.
  testutil::ScopedEnv env;
  env.Set("SSL_CERT_FILE", pki_->caFile());
  env.Set("HTTPS_PROXY", "http://127.0.0.1:1");  // never consulted
  auto viaSystem = HTTPSExchange({.url = v.BaseURL() + "/v1/models"});
  ASSERT_TRUE(viaSystem.has_value()) << viaSystem.error().message();
  EXPECT_EQ(viaSystem->status, 200);
}

bool localhostHasIPv6() {
  auto r = platform::Run({.argv = {"/usr/bin/getent", "ahosts", "localhost"}});
  return r && r->out.find("::1") != std::string::npos;
}

TEST_F(HTTPSClient, AddressesAndLiterals) {
  auto tls = Trusting();
  // localhost may resolve to ::1 and 127.0.0.1; the vendor listens on one of them only.
  for (bool v6 : {false, true}) {
    if (v6 && !localhostHasIPv6()) continue;
    FakeVendor v({.cert = good_.cert, .key = good_.key, .ipv6 = v6});
    v.Route("/", Reply{.status = 204});
    auto r = HTTPSExchange({.url = v.BaseURL() + "/"}, tls.get());
    ASSERT_TRUE(r.has_value()) << v6 << ": " << r.error().message();
    EXPECT_EQ(r->status, 204);
  }
  // Address literals are checked against the certificate's addresses.
  FakeVendor v6({.cert = good_.cert, .key = good_.key, .ipv6 = true});
  v6.Route("/", Reply{.status = 204});
  auto r = HTTPSExchange({.url = "https://[::1]:" + std::to_string(v6.port()) + "/"}, tls.get());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(v6.Requests().at(0).Header("Host"), "[::1]:" + std::to_string(v6.port()));
  FakeVendor other({.cert = other_.cert, .key = other_.key});
  EXPECT_FALSE(HTTPSExchange({.url = "https://127.0.0.1:" + std::to_string(other.port()) + "/"}, tls.get()));
}

TEST_F(HTTPSClient, RefusesBadPeers) {
  struct Case {
    TestPKI::Leaf leaf;
    bool tls11;
    std::string want;
  };
  const std::vector<Case> cases = {
      {other_, false, "tls: certificate verify failed: hostname mismatch"},
      {unknown_, false, "tls: certificate verify failed: self-signed certificate"},
      {good_, true, "tls: "},
  };
  auto tls = Trusting();
  for (const auto& c : cases) {
    FakeVendor v({.cert = c.leaf.cert, .key = c.leaf.key, .tls11_only = c.tls11});
    auto r = HTTPSExchange({.url = v.BaseURL() + "/v1/models"}, tls.get());
    ASSERT_FALSE(r.has_value()) << c.leaf.cert;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + v.BaseURL() + "/v1/models\": ")) << r.error().message();
    EXPECT_TRUE(v.Requests().empty());
  }
  // Without the test CA among the roots the good certificate fails too.
  testutil::ScopedEnv env;
  env.Set("SSL_CERT_FILE", "/nonexistent");
  env.Set("SSL_CERT_DIR", "/nonexistent");
  FakeVendor v({.cert = good_.cert, .key = good_.key});
  EXPECT_FALSE(HTTPSExchange({.url = v.BaseURL() + "/"}).has_value());
}

TEST_F(HTTPSClient, NoRedirectsLimitsAndTimeouts) {
  FakeVendor v({.cert = good_.cert, .key = good_.key});
  v.Route("/r/models", Reply{.status = 302, .headers = {{"Location", v.BaseURL() + "/target/models"}}});
  v.Route("/big", Reply{.body = std::string(100000, 'x')});
  v.Route("/hang", Reply{.hang = true});
  auto tls = Trusting();
  auto r = HTTPSExchange({.url = v.BaseURL() + "/r/models"}, tls.get());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  auto big = HTTPSExchange({.url = v.BaseURL() + "/big", .max_body = 1000}, tls.get());
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body.size(), 1000u);
  EXPECT_TRUE(big->truncated);
  auto start = Clock::now();
  auto hang = HTTPSExchange({.url = v.BaseURL() + "/hang", .timeout = std::chrono::milliseconds(300)}, tls.get());
  ASSERT_FALSE(hang.has_value());
  EXPECT_NE(hang.error().message().find("timeout"), std::string::npos);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  for (const auto& req : v.Requests()) EXPECT_NE(req.target, "/target/models");

  // Nothing listens: refused at once.
  auto refused = HTTPSExchange({.url = "https://localhost:1/x"}, tls.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connect"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(HTTPSExchange({.url = "http://localhost:1/x"}, tls.get()).has_value());
}

// A listener whose queue is full drops further SYNs: a connect to it waits for the kernel
// (about two minutes) unless the time limit ends it.
TEST_F(HTTPSClient, TimeLimitHoldsWhileConnecting) {
  auto ln = testutil::ListenOnLoopback(0);
  ASSERT_GE(ln.fd, 0);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  getsockname(ln.fd, reinterpret_cast<sockaddr*>(&a), &al);
  int queued = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ln.port) + "/models";
  auto tls = Trusting();

  auto start = Clock::now();
  auto r = HTTPSExchange({.url = url, .timeout = std::chrono::milliseconds(500)}, tls.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  boost::asio::io_context ioc;
  start = Clock::now();
  auto s = ConnectTLS(ioc, *tls, "127.0.0.1", ln.port, Clock::now() + std::chrono::milliseconds(500));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("timeout"), std::string::npos) << s.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  close(queued);
  close(ln.fd);
}

TEST_F(HTTPSClient, ExtraCAFile) {
  auto missing = TLSClientConfig::WithExtraCA(dir_ + "/none.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("gateway: 读 CA 文件失败: ")) << missing.error().message();
  testing::WriteAll(dir_ + "/empty.pem",
                    "no certificates here\n-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  auto empty = TLSClientConfig::WithExtraCA(dir_ + "/empty.pem");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "gateway: CA 文件里没有可用的证书: " + dir_ + "/empty.pem");
  // A broken block beside a good one: the good one counts.
  testing::WriteAll(dir_ + "/mixed.pem", testing::ReadAll(dir_ + "/empty.pem") + testing::ReadAll(pki_->caFile()));
  EXPECT_TRUE(TLSClientConfig::WithExtraCA(dir_ + "/mixed.pem").has_value());
}

}  // namespace
}  // namespace varnox::gateway
