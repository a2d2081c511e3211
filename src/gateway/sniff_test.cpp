#include "gateway/sniff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "base/json.h"
#include "base/strutil.h"

namespace varnox::gateway {
namespace {

constexpr size_t npos = std::string_view::npos;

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

// The sniffer as it was first written, reading through nlohmann-json's whole tree.
struct TreeSniffer {
  UsageStat stat;
  static std::optional<int64_t> counted(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
    if (v >= 9.2e18) return std::nullopt;
    int64_t n = static_cast<int64_t>(std::trunc(v));
    if (it->is_number_integer())
      n = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  static std::optional<int64_t> firstCounted(const Json& obj, const char* a, const char* b) {
    if (auto v = counted(obj, a)) return v;
    return counted(obj, b);
  }
  void usage(const Json& u) {
    if (auto v = firstCounted(u, "prompt_tokens", "input_tokens")) {
      stat.Input = *v;
      stat.Found = true;
    }
    if (auto v = firstCounted(u, "completion_tokens", "output_tokens")) {
      stat.Output = *v;
      stat.Found = true;
    }
    if (auto v = firstCounted(u, "cache_read_input_tokens", "prompt_cache_hit_tokens")) stat.CacheRead = *v;
    for (const char* k : {"prompt_tokens_details", "input_tokens_details"}) {
      auto d = u.find(k);
      if (d != u.end() && d->is_object())
        if (auto v = counted(*d, "cached_tokens")) stat.CacheRead = *v;
    }
    if (auto v = counted(u, "cache_creation_input_tokens")) stat.CacheWrite = *v;
  }
  void absorb(std::string_view text) {
    Json obj = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!obj.is_object()) return;
    auto msg = obj.find("message");
    if (msg != obj.end() && msg->is_object()) {
      auto m = msg->find("model");
      if (m != msg->end() && m->is_string() && !m->get<std::string>().empty()) stat.Model = m->get<std::string>();
      auto u = msg->find("usage");
      if (u != msg->end() && u->is_object()) usage(*u);
    }
    auto m = obj.find("model");
    if (m != obj.end() && m->is_string() && !m->get<std::string>().empty() && stat.Model.empty())
      stat.Model = m->get<std::string>();
    auto u = obj.find("usage");
    if (u != obj.end() && u->is_object()) usage(*u);
  }
};

// Answers built from the members the sniffer reads, numbers and strings in every form the
// grammar allows and some it does not, repeated names, deep nesting, then mutated byte-wise.
class AnswerGen {
 public:
  explicit AnswerGen(uint32_t seed) : rng_(seed) {}
  std::string Next() {
    std::string s = object(0, true);
    for (size_t n = pick(4) == 0 ? pick(3) + 1 : 0; n-- > 0;) {
      size_t at = pick(s.size() + 1);
      static const std::string bytes[] = {"", "\"", ",", "}", "]", "\\", "\xff", " ", "0", "e", "\x01", "{", ":"};
      std::string b = bytes[pick(std::size(bytes))];
      if (pick(2) == 0 && at < s.size())
        s.replace(at, 1, b);
      else
        s.insert(at, b);
    }
    if (pick(8) == 0) s += std::string(" \t\r\n").substr(0, pick(5));
    return s;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string ws() {
    static const char* w[] = {"", "", "", " ", "\n ", "\t", "\r\n"};
    return w[pick(std::size(w))];
  }
  std::string name() {
    static const char* n[] = {"usage",
                              "model",
                              "message",
                              "input_tokens",
                              "output_tokens",
                              "prompt_tokens",
                              "completion_tokens",
                              "cache_read_input_tokens",
                              "prompt_cache_hit_tokens",
                              "cache_creation_input_tokens",
                              "prompt_tokens_details",
                              "input_tokens_details",
                              "cached_tokens",
                              "us\\u0061ge",
                              "mod\\u0065l",
                              "type",
                              "id",
                              "x"};
    return n[pick(std::size(n))];
  }
  // Mostly valid forms; now and then one the grammar refuses.
  std::string number() {
    static const char* good[] = {"1",
                                 "25",
                                 "130",
                                 "-0",
                                 "0",
                                 "-7",
                                 "0.5",
                                 "2.9",
                                 "1e2",
                                 "1E+2",
                                 "3e-1",
                                 "9.3e18",
                                 "9200000000000000000",
                                 "9199999999999999999",
                                 "18446744073709551615",
                                 "18446744073709551616",
                                 "-9223372036854775808",
                                 "-9223372036854775809",
                                 "12345678901234567890123",
                                 "1e-400",
                                 "2.5E3",
                                 "7"};
    static const char* bad[] = {"1e400", "-1e400", "01", "1.", ".5", "-", "1e", "+1"};
    return pick(8) == 0 ? bad[pick(std::size(bad))] : good[pick(std::size(good))];
  }
  std::string text() {
    static const char* good[] = {"claude-x",  "",  "gpt-\\u00e9",      "\\ud83d\\ude00", "a\\\"b",
                                 "\\n\\t\\/", "é", "\xf0\x9f\x98\x80", "\x7f",           "\\u0000",
                                 "m"};
    static const char* bad[] = {"\\ud800",  "\\udc00x",     "\\ud800\\u0041",   "\\x",  "\\u00zz", "\xff",
                                "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x01", "\xe2\x82"};
    return std::string("\"") + (pick(8) == 0 ? bad[pick(std::size(bad))] : good[pick(std::size(good))]) + "\"";
  }
  std::string value(int depth) {
    switch (pick(depth > 4 ? 5 : 8)) {
      case 0:
      case 1:
        return number();
      case 2:
        return text();
      case 3:
        return std::vector<std::string>{"true", "false", "null", "nul", "tru"}[pick(5)];
      case 4:
        return pick(4) == 0 ? std::string(pick(40), '[') + std::string(pick(40), ']') : "[]";
      case 5:
        return "[" + ws() + value(depth + 1) + ws() + "," + value(depth + 1) + "]";
      default:
        return object(depth + 1, false);
    }
  }
  std::string object(int depth, bool top) {
    std::string s = "{" + ws();
    size_t n = pick(top ? 6 : 5);
    for (size_t i = 0; i < n; ++i) {
      if (i) s += "," + ws();
      static const std::vector<std::string> tops = {"usage", "message", "model"};
      static const std::vector<std::string> counts = {"input_tokens",      "output_tokens",           "prompt_tokens",
                                                      "completion_tokens", "cache_read_input_tokens", "cached_tokens"};
      std::string n = pick(2) != 0 ? name() : top ? tops[pick(tops.size())] : counts[pick(counts.size())];
      // A member that holds usage gets an object most of the time, a count gets a number.
      bool holder = n == "usage" || n == "message" || n.ends_with("_details") || n == "us\\u0061ge";
      bool count = n.ends_with("_tokens");
      std::string v = holder && depth < 4 && pick(4) != 0 ? object(depth + 1, false)
                      : count && pick(3) != 0             ? number()
                                                          : value(depth);
      s += "\"" + n + "\"" + ws() + ":" + ws() + v;
    }
    return s + ws() + "}";
  }

  std::mt19937 rng_;
};

TEST(Sniff, ReadsWhatTheTreeReads) {
  AnswerGen gen(106);
  int valid = 0, found = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text = gen.Next();
    TreeSniffer want;
    if (text[0] == '{' && (text.find("\"usage\"") != std::string::npos || text.find("\"model\"") != std::string::npos))
      want.absorb(text);
    valid += Json::accept(text);
    found += want.stat.Found;
    auto got = feedAll("application/json", {text});
    ASSERT_EQ(got.Found, want.stat.Found) << text;
    ASSERT_EQ(got.Input, want.stat.Input) << text;
    ASSERT_EQ(got.Output, want.stat.Output) << text;
    ASSERT_EQ(got.CacheRead, want.stat.CacheRead) << text;
    ASSERT_EQ(got.CacheWrite, want.stat.CacheWrite) << text;
    ASSERT_EQ(got.Model, want.stat.Model) << text;
    if (text.find('\n') == std::string::npos) {  // the same text as one event-stream line
      TreeSniffer line;
      std::string_view rest = TrimSpace(text);
      if (rest.starts_with("{") &&
          (rest.find("\"usage\"") != npos || rest.find("\"input_tokens\"") != npos || rest.find("\"model\"") != npos))
        line.absorb(rest);
      auto ev = feedAll("text/event-stream", {"data: " + text + "\n"});
      ASSERT_EQ(ev.Found, line.stat.Found) << text;
      ASSERT_EQ(ev.Input, line.stat.Input) << text;
      ASSERT_EQ(ev.Output, line.stat.Output) << text;
      ASSERT_EQ(ev.CacheRead, line.stat.CacheRead) << text;
      ASSERT_EQ(ev.Model, line.stat.Model) << text;
    }
  }
  // The generator reaches both sides of the grammar and answers that count.
  EXPECT_GT(valid, 8000);
  EXPECT_LT(valid, 32000);
  EXPECT_GT(found, 400);
  // Nesting far deeper than any stack would allow.
  std::string deep =
      R"({"usage":{"input_tokens":3},"x":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_EQ(feedAll("application/json", {deep}).Input, 3);
  deep.pop_back();
  EXPECT_FALSE(feedAll("application/json", {deep}).Found);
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
