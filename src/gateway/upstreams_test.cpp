#include "gateway/upstreams.h"

#include <gtest/gtest.h>

#include "gateway/gateway_test_util.h"
#include "vxve1/vxve1.h"

namespace varnox::gateway {
namespace {

using testing::GatewayHome;
using testing::ModeOf;
using testing::ReadAll;

TEST_F(GatewayHome, UpstreamsDefaultsAndForgivingReads) {
  Upstreams u = LoadUpstreams();
  EXPECT_EQ(u.anthropic, "https://api.anthropic.com");
  EXPECT_EQ(u.openai, "https://api.openai.com");
  EXPECT_TRUE(u.default_url.empty() && u.openai_key.empty() && u.provider.empty() && u.openai_fallbacks.empty());
  EXPECT_TRUE(LoadUpstreamsStrict().has_value());

  struct Case {
    std::string file;
    std::string anthropic, openai, openaiKey;
    bool strictOK;
  };
  const std::vector<Case> cases = {
      {R"({"anthropic":"","openai":"https://api.deepseek.com","openai_key":"k"})", "https://api.anthropic.com",
       "https://api.deepseek.com", "k", true},
      // a member of the wrong type keeps its default, the others are taken
      {R"({"openai":5,"anthropic":"https://x.anthropic.com","openai_key":"k"})", "https://x.anthropic.com",
       "https://api.openai.com", "k", false},
      {R"({"openai":"https://api.deepseek.com", )", "https://api.anthropic.com", "https://api.openai.com", "", false},
      {"VXVE1\x01garbage that does not open", "https://api.anthropic.com", "https://api.openai.com", "", false},
  };
  for (const auto& c : cases) {
    WriteGatewayFile("upstreams.json", c.file);
    Upstreams got = LoadUpstreams();
    EXPECT_EQ(got.anthropic, c.anthropic) << c.file;
    EXPECT_EQ(got.openai, c.openai) << c.file;
    EXPECT_EQ(got.openai_key, c.openaiKey) << c.file;
    EXPECT_EQ(LoadUpstreamsStrict().has_value(), c.strictOK) << c.file;
  }
  WriteGatewayFile("upstreams.json", "VXVE1\x01garbage");
  EXPECT_TRUE(LoadUpstreamsStrict().error().message().starts_with("gateway: upstreams.json 解密失败: "));
  WriteGatewayFile("upstreams.json", R"({"provider":{"openai":1}})");
  EXPECT_EQ(LoadUpstreamsStrict().error().message(), "gateway: upstreams.json 解析失败: provider has the wrong type");
}

TEST_F(GatewayHome, UpstreamsSaveSealedInFieldOrder) {
  // A hand-written plain file is read, and the next save seals it.
  WriteGatewayFile("upstreams.json", R"({"openai":"https://api.deepseek.com","openai_key":"sk-1"})");
  Upstreams u = LoadUpstreams();
  EXPECT_EQ(u.openai_key, "sk-1");
  u.provider["openai"] = "deepseek";
  u.openai_fallbacks = {{"", "", "", ""}, {"https://api.moonshot.cn", "k2", "m", "kimi"}};
  u.default_model = "dm";
  ASSERT_TRUE(SaveUpstreams(u).has_value());
  std::string raw = ReadAll(gw_ + "/upstreams.json");
  EXPECT_TRUE(raw.starts_with("VXVE1"));
  EXPECT_EQ(ModeOf(gw_ + "/upstreams.json"), 0600u);
  EXPECT_EQ(ModeOf(gw_), 0700u);
  auto plain = vxve1::Open(raw);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({
  "anthropic": "https://api.anthropic.com",
  "openai": "https://api.deepseek.com",
  "default": "",
  "openai_key": "sk-1",
  "default_model": "dm",
  "provider": {
    "openai": "deepseek"
  },
  "openai_fallbacks": [
    {
      "base_url": ""
    },
    {
      "base_url": "https://api.moonshot.cn",
      "key": "k2",
      "model": "m",
      "provider": "kimi"
    }
  ]
})");
  Upstreams back = LoadUpstreams();
  EXPECT_EQ(back.openai_fallbacks.size(), 2u);
  EXPECT_EQ(back.openai_fallbacks[1].provider, "kimi");
  EXPECT_EQ(back.default_model, "dm");
}

TEST_F(GatewayHome, UpstreamAllowlist) {
  struct Case {
    const char* url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com", true},
      {"  HTTPS://API.OpenAI.com:8443/v1?x=1  ", true},
      {"https://user:pw@api.anthropic.com/v1", true},
      {"http://api.openai.com", false},
      {"ftp://api.openai.com", false},
      {"https://evilopenai.com", false},
      {"https://api.openai.com.evil.example", false},
      {"https://api.openai.com@evil.example/", false},
      {"https://", false},
      {"api.openai.com", false},
      {"not a url", false},
      {"https://127.0.0.1:8443", false},
      {"https://[::1]:8443", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://127.1/", false},
      {"https://0x7f.0.0.1/", false},
      {"https://2130706433/", false},
      {"https://017700000001/", false},
      {"https://127.0.0.1./", false},
      {"https://localhost:8443", false},
      {"https://generativelanguage.googleapis.com/v1beta", true},
      {"https://my-res.openai.azure.com", true},
      {"https://eu.api.deepseek.com", true},
      {"https://x.openrouter.ai/api", true},
      {"https://sub.open.bigmodel.cn", true},
      {"https://%61pi.openai.com/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamHostOK(c.url), c.ok) << c.url;
  for (std::string_view host : BuiltinAllowedHosts()) {
    EXPECT_TRUE(upstreamHostOK("https://" + std::string(host))) << host;
    EXPECT_TRUE(upstreamHostOK("https://a.b." + std::string(host) + ":1")) << host;
  }
  EXPECT_EQ(BuiltinAllowedHosts().size(), 13u);

  WriteGatewayFile("allowed-hosts.txt", "# self-hosted\n  LOCALHOST \nhttps://with-scheme.example\nllm.corp:443\n\n");
  EXPECT_TRUE(upstreamHostOK("https://localhost:8443"));
  EXPECT_TRUE(upstreamHostOK("https://gpu.localhost/v1"));
  EXPECT_FALSE(upstreamHostOK("http://localhost:8443"));
  EXPECT_FALSE(upstreamHostOK("https://notlocalhost"));
  EXPECT_FALSE(upstreamHostOK("https://with-scheme.example"));
  EXPECT_FALSE(upstreamHostOK("https://llm.corp"));
  EXPECT_FALSE(upstreamHostOK("https://#self-hosted"));
  EXPECT_TRUE(extraAllowedHost("localhost"));
  EXPECT_FALSE(extraAllowedHost("# self-hosted"));
}

}  // namespace
}  // namespace varnox::gateway
