// Small text helpers every package shares: trimming white space and lower-casing ASCII, both
// byte-wise and independent of the locale (names, environment words and tool output).
#pragma once

#include <string>
#include <string_view>

namespace varnox {

// s without its leading and trailing ' ', '\t', '\n', '\v', '\f' and '\r'.
std::string_view TrimSpace(std::string_view s);

// s with 'A'..'Z' turned to 'a'..'z'; every other byte stays as it is.
std::string LowerASCII(std::string_view s);

// LowerASCII(a) == LowerASCII(b), without making either.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace varnox
