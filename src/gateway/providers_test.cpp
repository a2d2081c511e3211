#include "gateway/providers.h"

#include <gtest/gtest.h>

#include "base/strfmt.h"
#include "gateway/gateway_test_util.h"
#include "gateway/testing/fake_vendor.h"
#include "gateway/upstreams.h"

namespace varnox::gateway {
namespace {

using testing::GatewayHome;
using testing::ModeOf;
using testing::ReadAll;

Provider preset(const std::string& id, const std::string& key = "") {
  for (auto p : Presets())
    if (p.id == id) {
      p.api_key = key;
      return p;
    }
  ADD_FAILURE() << id;
  return {};
}

std::vector<std::string> ids() {
  std::vector<std::string> out;
  auto list = LoadProviders();
  EXPECT_TRUE(list.has_value());
  if (list)
    for (const auto& p : *list) out.push_back(p.id);
  return out;
}

class Providers : public GatewayHome {};

TEST_F(Providers, PresetsLieOnTheAllowlist) {
  auto all = Presets();
  ASSERT_EQ(all.size(), 8u);
  const std::vector<std::string> want = {"deepseek",    "kimi",       "glm",    "minimax",
                                         "siliconflow", "openrouter", "openai", "anthropic"};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, want[i]);
    EXPECT_TRUE(validateProvider(all[i]).has_value()) << all[i].id;
    EXPECT_TRUE(all[i].api_key.empty());
  }
  all[0].name = "changed";
  EXPECT_EQ(Presets()[0].name, "DeepSeek");
}

TEST_F(Providers, Validation) {
  Provider ok{"p1", "P", "openai", "https://api.openai.com", "", "", ""};
  struct Case {
    std::function<void(Provider&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Provider& p) { p.id = std::string(33, 'a'); },
       "gateway: 供应商 id 非法（小写字母/数字/中划线，≤32）: \"" + std::string(33, 'a') + "\""},
      {[](Provider& p) { p.id = "-x"; }, "gateway: 供应商 id 非法（小写字母/数字/中划线，≤32）: \"-x\""},
      {[](Provider& p) { p.id = "Bad"; }, "gateway: 供应商 id 非法（小写字母/数字/中划线，≤32）: \"Bad\""},
      {[](Provider& p) { p.name = "  "; }, "gateway: 供应商名称不能为空"},
      {[](Provider& p) { p.family = "OpenAI"; }, "gateway: family 必须是 openai/anthropic/default: \"OpenAI\""},
      {[](Provider& p) { p.base_url = "http://api.openai.com"; },
       "gateway: base_url 不在上游白名单（https + 已知厂商域名；自建请加 allowed-hosts.txt）: http://api.openai.com"},
      {[](Provider& p) { p.base_url = ""; },
       "gateway: base_url 不在上游白名单（https + 已知厂商域名；自建请加 allowed-hosts.txt）: "},
      {[](Provider& p) { p.anthropic_url = "https://evil.example"; },
       "gateway: anthropic_url 不在上游白名单: https://evil.example"},
  };
  EXPECT_TRUE(validateProvider(ok).has_value());
  Provider max = ok;
  max.id = std::string(32, 'a');
  EXPECT_TRUE(validateProvider(max).has_value());
  for (const auto& c : cases) {
    Provider p = ok;
    c.change(p);
    auto st = AddProvider(p);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(ModeOf(providersPath()), mode_t(-1));  // nothing was written
}

TEST_F(Providers, AddKeepsPlaceOrSorts) {
  ASSERT_TRUE(AddProvider(preset("kimi", "k1")).has_value());
  ASSERT_TRUE(AddProvider(preset("deepseek")).has_value());
  ASSERT_TRUE(AddProvider(preset("openai")).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"deepseek", "kimi", "openai"}));
  Provider k = preset("kimi", "k2");
  k.id = "deepseek";  // same id again: replaced in place
  ASSERT_TRUE(AddProvider(k).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"deepseek", "kimi", "openai"}));
  EXPECT_EQ(FindProvider("deepseek")->api_key, "k2");
  EXPECT_FALSE(FindProvider("nope"));
  std::string raw = ReadAll(providersPath());
  EXPECT_TRUE(raw.starts_with("VXVE1"));
  EXPECT_EQ(ModeOf(providersPath()), 0600u);
  // An unreadable store counts as "not found" for FindProvider and fails the writers.
  testing::WriteAll(providersPath(), "VXVE1\x02not a container");
  EXPECT_FALSE(FindProvider("kimi"));
  EXPECT_TRUE(AddProvider(preset("glm")).error().message().starts_with("gateway: providers.json 解密失败: "));
  testing::WriteAll(providersPath(), R"({"providers":[{"id":5}]})");
  EXPECT_EQ(LoadProviders().error().message(), "gateway: providers.json 解析失败: id has the wrong type");
}

TEST_F(Providers, UseSetsEveryFamilyItServes) {
  ASSERT_TRUE(AddProvider(preset("deepseek", "sk-test1234567890abcd")).has_value());
  auto p = UseProvider("deepseek", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Upstreams u = LoadUpstreams();
  EXPECT_EQ(u.openai, "https://api.deepseek.com");
  EXPECT_EQ(u.anthropic, "https://api.deepseek.com/anthropic");
  EXPECT_EQ(u.openai_key, "sk-test1234567890abcd");
  EXPECT_EQ(u.anthropic_key, "sk-test1234567890abcd");
  EXPECT_EQ(u.openai_model, "deepseek-flash");
  EXPECT_EQ(u.anthropic_model, "deepseek-flash");
  EXPECT_EQ(u.provider, (std::map<std::string, std::string>{{"anthropic", "deepseek"}, {"openai", "deepseek"}}));

  ASSERT_TRUE(UseProvider("deepseek", std::string("  ")).has_value());
  u = LoadUpstreams();
  EXPECT_TRUE(u.openai_model.empty() && u.anthropic_model.empty());
  ASSERT_TRUE(AddProvider(preset("deepseek")).has_value());  // no key now
  auto again = UseProvider("deepseek", std::string("m2"));
  EXPECT_EQ(again->model, "deepseek-flash");  // the stored model, not the given one
  u = LoadUpstreams();
  EXPECT_TRUE(u.openai_key.empty() && u.anthropic_key.empty());
  EXPECT_EQ(u.openai_model, "m2");

  // The anthropic preset serves the anthropic family with its base URL.
  ASSERT_TRUE(AddProvider(preset("anthropic", "ak")).has_value());
  ASSERT_TRUE(UseProvider("anthropic", std::nullopt).has_value());
  u = LoadUpstreams();
  EXPECT_EQ(u.anthropic, "https://api.anthropic.com");
  EXPECT_EQ(u.provider["anthropic"], "anthropic");
  EXPECT_EQ(u.provider["openai"], "deepseek");
  EXPECT_EQ(UseProvider("ghost", std::nullopt).error().message(),
            "gateway: 供应商不存在: ghost（先 provider add / add-preset）");
}

TEST_F(Providers, WritersRefuseAnUpstreamsFileTheyCannotRead) {
  ASSERT_TRUE(AddProvider(preset("deepseek", "k")).has_value());
  ASSERT_TRUE(UseProvider("deepseek", std::nullopt).has_value());
  std::string raw = ReadAll(upstreamsPath());
  raw[raw.size() / 2] ^= 0x01;
  testing::WriteAll(upstreamsPath(), raw);
  std::string before = ReadAll(providersPath());
  EXPECT_FALSE(UseProvider("deepseek", std::nullopt).has_value());
  EXPECT_FALSE(SetFallbacks("openai", {"deepseek"}).has_value());
  EXPECT_FALSE(EditProvider("deepseek", {.api_key = "k2"}).has_value());
  EXPECT_FALSE(RemoveProvider("deepseek").has_value());
  EXPECT_EQ(ReadAll(upstreamsPath()), raw);
  EXPECT_EQ(ReadAll(providersPath()), before);
  EXPECT_EQ(LoadUpstreams().openai, "https://api.openai.com");  // the road's loader: defaults
}

TEST_F(Providers, FallbackChains) {
  for (const char* id : {"deepseek", "kimi", "anthropic", "openai"})
    ASSERT_TRUE(AddProvider(preset(id, "key-" + std::string(id))).has_value());
  ASSERT_TRUE(SetFallbacks("openai", {"deepseek", " ", "deepseek", " kimi "}).has_value());
  auto chain = LoadUpstreams().openai_fallbacks;
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].base_url, "https://api.deepseek.com");
  EXPECT_EQ(chain[0].key, "key-deepseek");
  EXPECT_EQ(chain[0].model, "deepseek-flash");
  EXPECT_EQ(chain[0].provider, "deepseek");
  EXPECT_EQ(chain[1].provider, "kimi");

  ASSERT_TRUE(SetFallbacks("anthropic", {"kimi"}).has_value());
  EXPECT_EQ(LoadUpstreams().anthropic_fallbacks.at(0).base_url, "https://api.moonshot.cn/anthropic");
  for (const char* id : {"anthropic", "openai"})
    EXPECT_EQ(SetFallbacks("anthropic", {id}).error().message(),
              Sprintf("gateway: 供应商 %s 没有 anthropic 协议端点，不能进该族备选链", id));
  EXPECT_EQ(SetFallbacks("anthropic", {"ghost"}).error().message(), "gateway: 备选供应商不存在: ghost");
  EXPECT_EQ(SetFallbacks("Openai", {}).error().message(),
            "gateway: family 必须是 openai/anthropic/default: \"Openai\"");
  EXPECT_EQ(LoadUpstreams().anthropic_fallbacks.size(), 1u);  // failures wrote nothing

  ASSERT_TRUE(SetFallbacks("openai", {}).has_value());
  EXPECT_TRUE(LoadUpstreams().openai_fallbacks.empty());
  EXPECT_EQ(LoadUpstreamsStrict()->openai_fallbacks.size(), 0u);
}

TEST_F(Providers, EditAndRemoveKeepUpstreamsInStep) {
  for (const char* id : {"deepseek", "kimi"}) ASSERT_TRUE(AddProvider(preset(id, "old")).has_value());
  ASSERT_TRUE(UseProvider("deepseek", std::nullopt).has_value());
  ASSERT_TRUE(SetFallbacks("openai", {"kimi", "deepseek"}).has_value());
  ASSERT_TRUE(SetFallbacks("anthropic", {"deepseek"}).has_value());

  auto e = EditProvider("deepseek", {.api_key = " new-key "});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->api_key, "new-key");
  Upstreams u = LoadUpstreams();
  EXPECT_EQ(u.openai_key, "new-key");
  EXPECT_EQ(u.anthropic_key, "new-key");
  EXPECT_EQ(u.openai_fallbacks[0].key, "old");  // kimi's entry
  EXPECT_EQ(u.openai_fallbacks[1].key, "new-key");
  EXPECT_EQ(u.anthropic_fallbacks[0].key, "new-key");
  EXPECT_EQ(u.openai_model, "deepseek-flash");  // no model given: models stay

  ASSERT_TRUE(EditProvider("deepseek", {.model = ""}).has_value());
  u = LoadUpstreams();
  EXPECT_EQ(u.openai_model, "");
  EXPECT_EQ(u.openai_fallbacks[1].model, "");
  EXPECT_EQ(EditProvider("deepseek", {.family = "x"}).error().message(),
            "gateway: family 必须是 openai/anthropic/default: \"x\"");
  EXPECT_EQ(EditProvider("ghost", {}).error().message(), "gateway: 供应商不存在: ghost");

  ASSERT_TRUE(RemoveProvider("deepseek").has_value());
  u = LoadUpstreams();
  EXPECT_TRUE(u.provider.empty());
  EXPECT_EQ(u.openai, "https://api.deepseek.com");
  EXPECT_EQ(u.openai_key, "new-key");
  EXPECT_EQ(u.openai_fallbacks.size(), 2u);
  EXPECT_EQ(ids(), std::vector<std::string>{"kimi"});
  EXPECT_EQ(RemoveProvider("deepseek").error().message(), "gateway: 供应商不存在: deepseek");
}

TEST(RewriteModelField, Cases) {
  auto r =
      rewriteModelField(R"({"model":"gpt-4","n":1.0,"a":[1]})", "application/json; charset=utf-8", "deepseek-flash");
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.old_model, "gpt-4");
  EXPECT_EQ(r.body, R"({"a":[1],"model":"deepseek-flash","n":1.0})");
  struct Case {
    const char *body, *ct, *model;
  };
  for (const Case& c : std::vector<Case>{{R"({"model":"m"})", "application/json", "m"},
                                         {R"({"model":5})", "application/json", "m"},
                                         {R"({"model":""})", "application/json", "m"},
                                         {R"({"x":1})", "application/json", "m"},
                                         {R"({"model":"a"})", "text/plain", "m"},
                                         {R"({"model":"a"})", "", "m"},
                                         {R"({"model":"a"})", "application/json", ""},
                                         {R"([1])", "application/vnd.x+json", "m"}}) {
    auto got = rewriteModelField(c.body, c.ct, c.model);
    EXPECT_FALSE(got.replaced) << c.body << " " << c.ct;
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_TRUE(rewriteModelField(R"({"model":"a"})", "application/vnd.x+json", "m").replaced);
}

class ModelFetch : public GatewayHome {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/varnox-pki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pki_ = new testing::TestPKI(dir_);
    leaf_ = pki_->MakeLeaf("vendor", {"localhost"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    std::system(("rm -rf " + dir_).c_str());
  }
  void SetUp() override {
    GatewayHome::SetUp();
    WriteGatewayFile("allowed-hosts.txt", "localhost\n");
    tls_ = *TLSClientConfig::WithExtraCA(pki_->caFile());
    vendor_ = std::make_unique<testing::FakeVendor>(testing::FakeVendor::Options{.cert = leaf_.cert, .key = leaf_.key});
  }
  void TearDown() override {
    vendor_.reset();
    GatewayHome::TearDown();
  }
  static inline std::string dir_;
  static inline testing::TestPKI* pki_ = nullptr;
  static inline testing::TestPKI::Leaf leaf_;
  std::shared_ptr<TLSClientConfig> tls_;
  std::unique_ptr<testing::FakeVendor> vendor_;
};

TEST_F(ModelFetch, ListsSortedIDsWithTheKey) {
  vendor_->Route("/v1/models", {.body = R"({"data":[{"id":"b"},{"id":""},{"id":"a"},{"object":"model"}]})"});
  auto got = FetchProviderModels(vendor_->BaseURL() + "/v1/", "sk-k", tls_.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-k");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-k");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  ASSERT_TRUE(FetchProviderModels(vendor_->BaseURL() + "/v1", "", tls_.get()).has_value());
  EXPECT_EQ(vendor_->Requests()[1].Header("Authorization"), "");
}

TEST_F(ModelFetch, Failures) {
  vendor_->Route("/empty/models", {.body = R"({"data":[]})"});
  vendor_->Route("/shape/models", {.body = R"({"data":{"id":"x"}})"});
  vendor_->Route("/denied/models", {.status = 401, .body = "{}"});
  vendor_->Route("/moved/models", {.status = 302, .headers = {{"Location", vendor_->BaseURL() + "/target/models"}}});
  vendor_->Route("/target/models", {.body = R"({"data":[{"id":"x"}]})"});
  auto err = [&](const std::string& path) {
    auto r = FetchProviderModels(vendor_->BaseURL() + path, "k", tls_.get());
    EXPECT_FALSE(r.has_value()) << path;
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(err("/empty"), "gateway: 上游返回了空模型列表");
  EXPECT_EQ(err("/shape"), "gateway: 模型列表解析失败（非 OpenAI 兼容形状）: data is not a list");
  EXPECT_EQ(err("/denied"), "gateway: 上游返回 HTTP 401（key 可能无效或端点不支持 /models）");
  EXPECT_EQ(err("/moved"), "gateway: 上游返回 HTTP 302（key 可能无效或端点不支持 /models）");
  for (const auto& r : vendor_->Requests()) EXPECT_NE(r.target, "/target/models");
  int before = vendor_->Connections();
  auto refused = FetchProviderModels("https://127.0.0.1:" + std::to_string(vendor_->port()), "k", tls_.get());
  EXPECT_EQ(refused.error().message(),
            "gateway: base_url 不在上游白名单，拒绝带 key 出站: https://127.0.0.1:" + std::to_string(vendor_->port()));
  EXPECT_EQ(vendor_->Connections(), before);
  auto down = FetchProviderModels("https://localhost:1", "k", tls_.get());
  EXPECT_TRUE(down.error().message().starts_with("gateway: 拉取模型失败: Get \"https://localhost:1/models\": "))
      << down.error().message();
}

}  // namespace
}  // namespace varnox::gateway
