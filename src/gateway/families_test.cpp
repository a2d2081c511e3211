#include "gateway/families.h"

#include <gtest/gtest.h>

namespace varnox::gateway {
namespace {

TEST(Families, PathClassifiers) {
  struct Case {
    const char* path;
    bool model;
    const char* family;
  } cases[] = {
      {"/v1/messages", true, "anthropic"},
      {"/v1/messages/count_tokens", true, "anthropic"},
      {"/anthropic/v1/messages", true, "anthropic"},
      {"/messages", true, "anthropic"},
      {"/openai/v1/messages", true, "anthropic"},  // the anthropic rules come first
      {"/v1/complete", true, "anthropic"},
      {"/v1/completions", true, "openai"},
      {"/v1/chat/completions", true, "openai"},
      {"/openai/v1/responses", true, "openai"},
      {"/api/paas/v4/chat/completions", true, "openai"},
      {"/v1/models", true, "default"},
      {"/v1beta/models", false, "default"},
      {"/up/x", false, "default"},
      {"/V1/models", false, "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isModelPath(c.path), c.model) << c.path;
    EXPECT_EQ(familyForPath(c.path), c.family) << c.path;
  }
}

TEST(Families, OriginHosts) {
  EXPECT_EQ(KnownVendorHosts().size(), 14u);
  struct Case {
    const char* value;
    const char* family;
  } cases[] = {
      {"api.anthropic.com", "anthropic"},   {"API.OPENAI.COM", "openai"},
      {"api.openai.com:443", "openai"},     {"api.openai.com.", "openai"},
      {" Api.OpenAI.com.:8443 ", "openai"}, {"api.deepseek.com", "default"},
      {"unlisted.example.com", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    httpd::Headers h;
    h.Set(kOriginHostHeader, c.value);
    EXPECT_EQ(OriginFamily(h), c.family) << c.value;
  }
  EXPECT_EQ(OriginFamily(httpd::Headers{}), "");
  EXPECT_EQ(normalizeHost("[::1]:443"), "::1");
  EXPECT_EQ(normalizeHost("[::1]"), "::1");
}

}  // namespace
}  // namespace varnox::gateway
