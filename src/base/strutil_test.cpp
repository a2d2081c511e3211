#include "base/strutil.h"

#include <gtest/gtest.h>

namespace varnox {
namespace {

TEST(StrUtil, TrimSpaceAndLowerASCII) {
  struct Case {
    std::string in, trimmed, lower;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f"},
      {"  Mixed Case\n", "Mixed Case", "  mixed case\n"},
      {"a b", "a b", "a b"},
      // Bytes outside ASCII are left alone: no locale decides what is a space or a capital.
      {"\xC3\x89t\xC3\xA9 \xA0", "\xC3\x89t\xC3\xA9 \xA0", "\xC3\x89t\xC3\xA9 \xA0"},
      {std::string("\0X\0", 3), std::string("\0X\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(LowerASCII(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualFoldASCII(c.in, c.lower)) << c.in;
  }
  // EqualFoldASCII(a, b) is LowerASCII(a) == LowerASCII(b), over every pair of these.
  const std::string words[] = {"",         "https",    "HTTPS", "HttpS", "http", "https ",
                               "\xC3\x89", "\xC3\xA9", "@",     "`",     "[",    "{"};
  for (const auto& a : words)
    for (const auto& b : words) EXPECT_EQ(EqualFoldASCII(a, b), LowerASCII(a) == LowerASCII(b)) << a << " " << b;
}

}  // namespace
}  // namespace varnox
