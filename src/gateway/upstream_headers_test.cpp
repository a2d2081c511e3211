#include "gateway/upstream_headers.h"

#include <boost/url/parse.hpp>

#include "gateway/mask_rules.h"
#include "gateway/server_test_util.h"
#include "gateway/token.h"

namespace varnox::gateway {
namespace {

using testing::GatewayTest;
using testing::kTestToken;

TEST(UpstreamPath, Join) {
  struct Case {
    const char *base, *req, *want;
  } cases[] = {
      {"", "/v1/messages", "/v1/messages"},
      {"/v1", "/v1/chat/completions", "/v1/chat/completions"},
      {"/api/paas/v4", "/v1/chat/completions", "/api/paas/v4/chat/completions"},
      {"/anthropic", "/v1/messages", "/anthropic/v1/messages"},
      {"/v1beta", "/v1/models", "/v1beta/models"},
      {"/v1", "/chat/completions", "/v1/chat/completions"},
      {"/v4/", "/v1", "/v4/"},
      {"", "/up/v1/messages", "/up/v1/messages"},
      {" /v1 ", "x", "/v1/x"},
      {"/version", "/v1/x", "/version/v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinUpstreamPath(c.base, c.req), c.want) << c.base << " + " << c.req;
  for (const char* s : {"v1", "v4", "v1beta"}) EXPECT_TRUE(isVersionSegment(s)) << s;
  for (const char* s : {"v", "version", "v1alpha", "V1"}) EXPECT_FALSE(isVersionSegment(s)) << s;
}

TEST(UpstreamHeaders, HopByHopAndKey) {
  httpd::Headers h;
  h.Add("Connection", "keep-alive, X-Foo");
  h.Add("X-Foo", "1");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Te", "trailers");
  h.Add("X-Bar", "2");
  stripHopByHop(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("X-Bar"), "2");

  UpstreamRequest r;
  r.headers.Set("Authorization", std::string("Bearer ") + kTestToken);
  r.headers.Set("anthropic-version", "2099-01-01");
  injectUpstreamKey(r, "sk-vendor");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer sk-vendor");
  EXPECT_EQ(r.headers.Get("x-api-key"), "sk-vendor");
  EXPECT_EQ(r.headers.Get("api-key"), "sk-vendor");
  EXPECT_EQ(r.headers.Get("anthropic-version"), "2023-06-01");
  UpstreamRequest none;
  none.headers.Set("Authorization", "x");
  none.headers.Set("X-Api-Key", "x");
  none.headers.Set("Api-Key", "x");
  none.headers.Set("anthropic-version", "2099-01-01");
  injectUpstreamKey(none, "");
  EXPECT_EQ(none.headers.size(), 1u);
  EXPECT_EQ(none.headers.Get("anthropic-version"), "2099-01-01");
}

TEST(UpstreamHeaders, Redirects) {
  struct Case {
    const char* loc;
    int status;
    bool kept;
  } cases[] = {
      {"/next", 302, true},
      {"https://API.vendor.test/next", 302, true},
      {"https://other.test/next", 302, false},
      {"//other.test/next", 302, false},
      {"next", 302, false},
      {"https://other.test/x", 200, true},
      {"//api.vendor.test/x", 301, true},
  };
  for (const auto& c : cases) {
    httpd::Headers answer, client;
    answer.Add("Location", c.loc);
    answer.Add("Connection", "X-Drop");
    answer.Add("X-Drop", "1");
    answer.Add("Transfer-Encoding", "chunked");
    answer.Add("Set-Cookie", "a=1");
    answer.Add("Set-Cookie", "b=2");
    filterResponseHeaders(client, answer, "api.vendor.test", c.status);
    EXPECT_EQ(client.Has("Location"), c.kept) << c.loc << " " << c.status;
    EXPECT_EQ(client.Values("Set-Cookie").size(), 2u);
    EXPECT_FALSE(client.Has("X-Drop"));
    EXPECT_FALSE(client.Has("Transfer-Encoding"));
  }
}

TEST_F(GatewayTest, UpstreamRequestIsCleanedAndMasked) {
  auto s = Make();
  // Names are handled in canonical form, so the secret must survive canonicalising.
  const std::string secretName = httpd::CanonicalHeaderKey("X-Contact-alice.wong@example.com");
  ASSERT_NE(MaskValueOnly(secretName), secretName);
  std::string scoped = MakeScopedToken(kTestToken, "demo");
  httpd::Headers h;
  h.Set("Authorization", std::string("Bearer ") + kTestToken);
  h.Set("Cookie", "session=" + scoped + "; theme=dark");
  h.Set("x-goog-api-key", kTestToken);
  h.Set("Content-Length", "999");
  h.Set("Accept-Encoding", "br");
  h.Set("Content-Encoding", "gzip");
  h.Set("Connection", "X-Hop");
  h.Set("X-Hop", "1");
  h.Set("X-Note", "password=hunter22");
  h.Set(secretName, "1");
  h.Set("Content-Type", "application/json");
  auto req =
      httpd::MakeRequest("POST", "/v1/messages?beta=true&key=" + std::string(kTestToken) + "&q=password%3Dhunter22",
                         "127.0.0.1:9999", h, "");
  ASSERT_TRUE(req);
  auto u = boost::urls::parse_uri("https://api.vendor.test:8443/anthropic");
  ASSERT_TRUE(u);
  UpstreamRequest up = s->buildUpstreamRequest(*req, *u, "{\"a\":1}", "multipart/form-data; boundary=x");
  injectUpstreamKey(up, "");
  EXPECT_EQ(up.scheme, "https");
  EXPECT_EQ(up.host, "api.vendor.test");
  EXPECT_EQ(up.port, 8443);
  EXPECT_EQ(up.host_header, "api.vendor.test:8443");
  EXPECT_EQ(up.target.substr(0, up.target.find('?')), "/anthropic/v1/messages");
  EXPECT_EQ(up.target.find(kTestToken), std::string::npos);
  EXPECT_EQ(up.target.find("hunter22"), std::string::npos) << up.target;
  EXPECT_NE(up.target.find("beta=true"), std::string::npos);
  EXPECT_EQ(up.body, "{\"a\":1}");
  EXPECT_EQ(up.headers.Get("Content-Type"), "multipart/form-data; boundary=x");
  for (const char* gone : {"Authorization", "Cookie", "X-Goog-Api-Key", "Content-Length", "Accept-Encoding",
                           "Content-Encoding", "Connection", "X-Hop", "Host"})
    EXPECT_FALSE(up.headers.Has(gone)) << gone;
  EXPECT_FALSE(up.headers.Has(secretName));
  EXPECT_EQ(up.headers.Get("X-Note").find("hunter22"), std::string::npos) << up.headers.Get("X-Note");
  EXPECT_EQ(Events("masked-header-name").size(), 1u);
  EXPECT_EQ(Events("masked-header-name")[0].value("path", ""), "/v1/messages");
  for (const auto& f : up.headers.fields()) EXPECT_EQ(f.value.find(kTestToken), std::string::npos) << f.name;
}

TEST(UpstreamPath, Escaping) {
  EXPECT_EQ(escapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(escapePath("/v1/models:list@x"), "/v1/models:list@x");
}

}  // namespace
}  // namespace varnox::gateway
