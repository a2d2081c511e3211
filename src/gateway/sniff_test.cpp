#include "gateway/sniff.h"

#include <gtest/gtest.h>

namespace varnox::gateway {
namespace {

UsageStat feedAll(const std::string& ct, const std::vector<std::string>& pieces) {
  usageSniffer s(ct);
  for (const auto& p : pieces) s.feed(p);
  return s.result();
}

TEST(Sniff, AnthropicStreamNestedMessage) {
  std::string first =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":"
      "{\"input_tokens\":25,\"output_tokens\":1}}}\n\n";
  std::string last = "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":130}}\n\n";
  // The usage line split across reads still counts once its line feed arrives.
  auto u = feedAll("text/event-stream; charset=utf-8",
                   {first.substr(0, 40), first.substr(40), last.substr(0, 70), last.substr(70), "data: [DONE]\n"});
  EXPECT_TRUE(u.Found);
  EXPECT_EQ(u.Input, 25);
  EXPECT_EQ(u.Output, 130);
  EXPECT_EQ(u.Model, "claude-x");
}

TEST(Sniff, StreamEdges) {
  // A final line without a line feed is never examined.
  auto u = feedAll("text/event-stream", {"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}"});
  EXPECT_FALSE(u.Found);
  // Lines over 1 MiB are dropped without harm.
  std::string huge = "data: {\"usage\":{\"prompt_tokens\":9,\"x\":\"" + std::string(kSniffLineMax, 'a') + "\"}}\n";
  u = feedAll("text/event-stream",
              {huge.substr(0, 1000), huge.substr(1000),
               "data: {\"model\":\"m\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n"});
  EXPECT_EQ(u.Input, 3);
  EXPECT_EQ(u.Output, 4);
  EXPECT_EQ(u.Model, "m");
}

TEST(Sniff, SingleAnswers) {
  struct Case {
    std::string body;
    bool found;
    int64_t in, out, cread, cwrite;
  } cases[] = {
      {R"({"model":"gpt","usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})",
       true, 10, 5, 4, 0},
      {R"({"usage":{"input_tokens":100,"output_tokens":50,"cache_read_input_tokens":1000,"cache_creation_input_tokens":10}})",
       true, 100, 50, 1000, 10},
      {R"({"usage":{"input_tokens":7,"output_tokens":0,"input_tokens_details":{"cached_tokens":2},"prompt_cache_hit_tokens":1}})",
       true, 7, 0, 2, 0},
      {R"({"usage":{"cache_read_input_tokens":5}})", false, 0, 0, 5, 0},
      {R"({"usage":{"prompt_tokens":"10","completion_tokens":2.9}})", true, 0, 2, 0, 0},
      {" {\"usage\":{\"prompt_tokens\":1}}", false, 0, 0, 0, 0},
      {"\n{\"usage\":{\"prompt_tokens\":1}}", false, 0, 0, 0, 0},
      {R"({"response":{"usage":{"input_tokens":1,"output_tokens":1}}})", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto u = feedAll("application/json", {c.body});
    EXPECT_EQ(u.Found, c.found) << c.body;
    EXPECT_EQ(u.Input, c.in) << c.body;
    EXPECT_EQ(u.Output, c.out) << c.body;
    EXPECT_EQ(u.CacheRead, c.cread) << c.body;
    EXPECT_EQ(u.CacheWrite, c.cwrite) << c.body;
  }
  std::string big =
      R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"pad":")" + std::string(kSniffCopyMax, 'x') + "\"}";
  EXPECT_FALSE(feedAll("application/json", {big.substr(0, 100), big.substr(100)}).Found);
}

TEST(Sniff, CopyFlushesEventStreams) {
  httpd::StringBody body("data: a\n\ndata: b\n\n");
  httpd::Recorder rec;
  usageSniffer s("text/event-stream");
  auto [n, st] = copyAndSniff(rec, body, s);
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 18);
  EXPECT_EQ(rec.body, "data: a\n\ndata: b\n\n");
  EXPECT_GE(rec.flushes, 1);
}

}  // namespace
}  // namespace varnox::gateway
