#include "gateway/guard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway/gateway_test_util.h"
#include "guardtext/guardtext.h"

namespace varnox::gateway {
namespace {

class Guard : public testing::GatewayHome {
 protected:
  void SetUp() override {
    GatewayHome::SetUp();
    ASSERT_TRUE(LoadGuard().has_value());
  }
  void TearDown() override {
    std::remove((gw_ + "/guard.json").c_str());
    (void)LoadGuard();
    GatewayHome::TearDown();
  }
  void SetGuard(const std::string& json) {
    WriteGatewayFile("guard.json", json);
    ASSERT_TRUE(LoadGuard().has_value()) << json;
  }
  std::string Inject(const std::string& path, const std::string& body, const std::string& ct = "application/json") {
    return injectGuardPrompt(path, ct, body).body;
  }
};

TEST_F(Guard, DefaultPromptIsThePageRuleBlock) {
  const std::string& p = DefaultGuardPrompt();
  EXPECT_TRUE(p.starts_with(std::string(guardtext::kGuardMarker) + "\n"));
  EXPECT_TRUE(p.starts_with(guardtext::RuleBlock()));
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n') + 1, 11);
  EXPECT_NE(p.find(".varnox-guard.md"), std::string::npos);
  auto g = guardSnapshot();
  EXPECT_TRUE(g.on);
  EXPECT_EQ(g.text, p);
  EXPECT_TRUE(guardBlockImages());
}

TEST_F(Guard, AnthropicSystem) {
  const std::string g = JsonString(DefaultGuardPrompt());
  const std::string gs = DefaultGuardPrompt();
  struct Case {
    std::string path, body, want;
  };
  const std::vector<Case> cases = {
      {"/v1/messages", R"({"model":"m","max_tokens":1.0,"messages":[]})",
       R"({"max_tokens":1.0,"messages":[],"model":"m","system":)" + g + "}"},
      {"/v1/messages", R"({"system":null})", R"({"system":)" + g + "}"},
      {"/v1/messages", R"({"system":"be brief"})", R"({"system":)" + JsonString("be brief\n\n" + gs) + "}"},
      {"/v1/messages", R"({"system":[{"type":"text", "text":"a"}]})",
       R"({"system":[{"type":"text", "text":"a"},)" + textBlock(gs) + "]}"},
      {"/v1/messages/count_tokens", R"({"system":[]})", R"({"system":[)" + textBlock(gs) + "]}"},
      {"/anthropic/messages", R"({})", R"({"system":)" + g + "}"},
      // no shape of its own: unchanged
      {"/v1/messages", R"({"system":5})", R"({"system":5})"},
      {"/v1/messages", R"({"system":["x"]})", R"({"system":["x"]})"},
      {"/v1/models", R"({"a":1})", R"({"a":1})"},
      {"/v1/messages", R"([1])", R"([1])"},
      {"/v1/messages", R"({"a":1} x)", R"({"a":1} x)"},
      {"/healthz/messages", R"({"note":"[Varnox 文件边界] already"})", R"({"note":"[Varnox 文件边界] already"})"},
      {"/other", R"({"system":"x"})", R"({"system":"x"})"},  // not a model path
  };
  for (const auto& c : cases) EXPECT_EQ(Inject(c.path, c.body), c.want) << c.path << " " << c.body;
  EXPECT_FALSE(injectGuardPrompt("/v1/messages", "text/plain", R"({"a":1})").injected);
  EXPECT_TRUE(injectGuardPrompt("/v1/messages", "", R"({"a":1})").injected);
  EXPECT_TRUE(injectGuardPrompt("/v1/messages", "Application/JSON", R"({"a":1})").injected);
}

TEST_F(Guard, OpenAIShapes) {
  const std::string gs = DefaultGuardPrompt();
  const std::string sys = R"({"content":)" + JsonString(gs) + R"(,"role":"system"})";
  EXPECT_EQ(Inject("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"),
            R"({"messages":[{"role":"user","content":"hi"},)" + sys + "]}");
  EXPECT_EQ(
      Inject(
          "/v1/chat/completions",
          R"({"messages":[{"role":"system","content":"one"},{"role":"system","content":"two"},{"role":"user","content":"q"}]})"),
      R"({"messages":[{"role":"system","content":"one"},{"content":)" + JsonString("two\n\n" + gs) +
          R"(,"role":"system"},{"role":"user","content":"q"}]})");
  EXPECT_EQ(
      Inject("/openai/chat/completions", R"({"messages":[{"role":"system","content":[{"type":"text","text":"t"}]}]})"),
      R"({"messages":[{"content":[{"type":"text","text":"t"},)" + textBlock(gs) + R"(],"role":"system"}]})");
  for (const char* body : {R"({"messages":[{"role":"system"}]})", R"({"messages":[{"role":"system","content":1}]})",
                           R"({"messages":["x"]})", R"({"messages":{}})", R"({"model":"x"})"})
    EXPECT_EQ(Inject("/v1/chat/completions", body), body);
  EXPECT_EQ(Inject("/v1/responses", R"({"input":"x"})"), R"({"input":"x","instructions":)" + JsonString(gs) + "}");
  EXPECT_EQ(Inject("/v1/responses", R"({"instructions":"be"})"),
            R"({"instructions":)" + JsonString("be\n\n" + gs) + "}");
  EXPECT_EQ(Inject("/v1/responses", R"({"instructions":[]})"), R"({"instructions":[]})");
}

TEST_F(Guard, Settings) {
  SetGuard(R"({"prompt":"only a prompt"})");
  EXPECT_FALSE(guardSnapshot().on);
  EXPECT_TRUE(guardBlockImages());
  EXPECT_FALSE(injectGuardPrompt("/v1/messages", "", R"({})").injected);

  SetGuard(R"({"enabled":true,"prompt":"   "})");
  EXPECT_EQ(guardSnapshot().text, DefaultGuardPrompt());

  SetGuard(R"({"enabled":true,"prompt":" Keep files here. ","block_images":false})");
  EXPECT_EQ(guardSnapshot().text, std::string(guardtext::kGuardMarker) + "\nKeep files here.");
  EXPECT_FALSE(guardBlockImages());

  // A member of the wrong type, bad JSON or an unreadable file leave the state as it was.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"block_images":1})", R"({"prompt":[]})", "{", "[]"}) {
    WriteGatewayFile("guard.json", bad);
    EXPECT_FALSE(LoadGuard().has_value()) << bad;
    EXPECT_EQ(guardSnapshot().text, std::string(guardtext::kGuardMarker) + "\nKeep files here.");
    EXPECT_FALSE(guardBlockImages());
  }
  std::remove((gw_ + "/guard.json").c_str());
  ASSERT_TRUE(LoadGuard().has_value());
  EXPECT_TRUE(guardSnapshot().on);
  EXPECT_TRUE(guardBlockImages());
}

TEST_F(Guard, Images) {
  struct Case {
    std::string path, ct, body, reason;  // empty reason: passes
  };
  const std::string mp =
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n"
      "Content-Type: Image/PNG\r\n\r\n\x89PNG\r\n--b--\r\n";
  const std::vector<Case> cases = {
      {"/v1/messages", "", R"({"image":null})", "/image"},
      {"/v1/messages", "", R"({"messages":[{"content":[{"type":" IMAGE ","source":{}}]}]})",
       "/messages[0]/content[0]/type= IMAGE "},
      {"/v1/chat/completions", "", R"({"a":[1,{"b":{"mime_type":"IMAGE/png"}}]})", "/a[1]/b/mime_type=IMAGE/png"},
      {"/v1/chat/completions", "", R"({"x":[{"inlineData":{}}]})", "/x[0]/inlineData"},
      {"/v1/responses", "", R"([{"type":"input_image"}])", "[0]/type=input_image"},
      {"/v1/messages", "text/plain", "see data:image/png;base64,AAAA", "text-marker:data:image/"},
      {"/v1/messages", "", R"({"type": "image" broken)", "text-marker:\"type\": \"image\""},
      {"/v1/messages", "multipart/form-data; boundary=b", mp, "multipart[1]/content-type=image/png"},
      {"/v1/messages", "", R"({"type":"text","media_type":"text/plain","note":"image"})", ""},
      {"/v1/models", "", R"({"image":1})", "/image"},
      {"/v1beta/models", "", R"({"image":1})", ""},  // not a model path
      {"/v1/messages", "", "", ""},
  };
  for (const auto& c : cases) {
    auto v = deniedImageContent(c.path, c.ct, c.body);
    EXPECT_EQ(v.deny, !c.reason.empty()) << c.body;
    EXPECT_EQ(v.reason, c.reason) << c.body;
  }
  SetGuard(R"({"enabled":true,"block_images":false})");
  for (const auto& c : cases) EXPECT_FALSE(deniedImageContent(c.path, c.ct, c.body).deny) << c.body;
}

}  // namespace
}  // namespace varnox::gateway
