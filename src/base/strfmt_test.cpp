#include "base/strfmt.h"

#include <gtest/gtest.h>

namespace varnox {
namespace {

TEST(Sprintf, Placeholders) {
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::vector<std::string> list{"a", "b"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("%q", std::string("\xff", 1)), "\"\\xff\""},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%d|%5d|%-5d|%05d", 7, 42, 42, -42), "7|   42|42   |-0042"},
      {Sprintf("%3s|%-4s|", "中文字符", "中"), "中文字符|中   |"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", "ab"), "6162"},
      {Sprintf("%.2f %6.1f", 3.14159, 2.25), "3.14    2.2"},
      {Sprintf("%g %g %g %g", 100000.0, 1000000.0, 0.0001, 0.00001), "100000 1e+06 0.0001 1e-05"},
      {Sprintf("%g %v %g", 1.5, 2.0, 123456789.0), "1.5 2 1.23456789e+08"},
      {Sprintf("%g", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s", Error("x: boom")), "x: boom"},
      {Sprintf("%v", std::optional<Error>{}), "<nil>"},
      {Sprintf("%d", static_cast<uint64_t>(18446744073709551615ull)), "18446744073709551615"},
      {Sprintf("%s %s"), "%!s(MISSING) %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapKeepsIdentityThroughDepth) {
  Error sentinel("crypto: MAC 校验失败");
  Error once = Errorf("vault: 打开失败: %w", sentinel);
  Error twice = Wrap("outer", once);
  EXPECT_EQ(twice.message(), "outer: vault: 打开失败: crypto: MAC 校验失败");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(once, sentinel));
  EXPECT_FALSE(Is(sentinel, once));
  // Same text, different origin: not the same error.
  EXPECT_FALSE(Is(Error("crypto: MAC 校验失败"), sentinel));
  // %v only formats; it does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", sentinel), sentinel));
  Error a("a"), b("b");
  Error both = Errorf("%w and %w", a, b);
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

}  // namespace
}  // namespace varnox
