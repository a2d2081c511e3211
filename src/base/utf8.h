// Minimal UTF-8 decoding shared by the formatter and the JSON writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnox::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i]; size receives the bytes used (1 for an invalid byte,
// which yields kRuneError). Overlong forms and surrogates are invalid, as Go's decoder has it.
char32_t Decode(std::string_view s, size_t i, size_t* size);

// Appends the UTF-8 form of r.
void Append(std::string& out, char32_t r);

// Number of code points (an invalid byte counts as one).
size_t Count(std::string_view s);

bool Valid(std::string_view s);

}  // namespace varnox::utf8
