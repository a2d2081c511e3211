#include "proxy/envs.h"

#include <gtest/gtest.h>

namespace varnox::proxy {
namespace {

TEST(ProxyEnvs, VariablesByWhatIsGiven) {
  auto none = ProxyEnvs("", "");
  EXPECT_EQ(none, (std::map<std::string, std::string>{{"NO_PROXY", "127.0.0.1,localhost,::1"},
                                                      {"no_proxy", "127.0.0.1,localhost,::1"}}));
  auto both = ProxyEnvs("http://127.0.0.1:9443", "/tmp/b.pem");
  EXPECT_EQ(both.size(), 2u + 8u + 9u + 2u);
  for (const char* k : {"HTTPS_PROXY", "wss_proxy", "ALL_PROXY"}) EXPECT_EQ(both[k], "http://127.0.0.1:9443");
  for (const char* k : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "BUNDLE_SSL_CA_CERT"}) EXPECT_EQ(both[k], "/tmp/b.pem");
  EXPECT_EQ(both["NODE_USE_ENV_PROXY"], "1");
  EXPECT_EQ(ProxyEnvs("http://x:1", "").count("NODE_USE_SYSTEM_CA"), 0u);
  EXPECT_EQ(ProxyURL("", 9443), "http://127.0.0.1:9443");
  EXPECT_EQ(ProxyURL("::1", 8), "http://::1:8");
}

TEST(ProxyEnvs, InferencePaths) {
  for (const char* p : {"/v1/messages", "/v1/messages/", "/v1/messages?beta=true", "/v1/messages/count_tokens",
                        "/v1/chat/completions", "/v1/responses", "/v1/completions"}) {
    EXPECT_TRUE(isInferencePath(p)) << p;
  }
  for (const char* p : {"/v1/messages/batches", "/v1/models", "/V1/MESSAGES", "/file", "/v1/messages//", ""}) {
    EXPECT_FALSE(isInferencePath(p)) << p;
  }
}

TEST(ProxyEnvs, WebSocketUpgradeAndConnectTargets) {
  httpd::Headers h;
  h.Add("Upgrade", " WebSocket ");
  h.Add("Connection", "keep-alive");
  EXPECT_FALSE(isWebSocketUpgrade(h));
  h.Add("Connection", "x, Upgrade");
  EXPECT_TRUE(isWebSocketUpgrade(h));
  httpd::Headers other;
  other.Add("Upgrade", "h2c");
  other.Add("Upgrade", "websocket");
  other.Add("Connection", "upgrade");
  EXPECT_FALSE(isWebSocketUpgrade(other));  // only the first Upgrade value counts

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitHostPort("API.OpenAI.com:443"), (P{"API.OpenAI.com", "443"}));
  EXPECT_EQ(splitHostPort("api.openai.com"), (P{"api.openai.com", "443"}));
  EXPECT_EQ(splitHostPort("[::1]:8443"), (P{"::1", "8443"}));
  EXPECT_EQ(splitHostPort("[::1]"), (P{"::1", "443"}));
  EXPECT_EQ(splitHostPort("::1"), (P{"::1", "443"}));
  EXPECT_EQ(splitHostPort("h:"), (P{"h", ""}));
}

}  // namespace
}  // namespace varnox::proxy
