#include "gateway/mediatype.h"

#include "base/strutil.h"

namespace varnox::gateway {

namespace {

// RFC 2045 token characters: printable ASCII but blanks and tspecials.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && isBlank(s[i])) ++i;
}

std::string_view token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// A token or a quoted string (backslash escapes one byte).
std::optional<std::string> paramValue(std::string_view s, size_t& i) {
  if (i < s.size() && s[i] == '"') {
    std::string out;
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c == '\\') {
        if (++i >= s.size()) return std::nullopt;
        c = s[i];
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      }
      out.push_back(c);
    }
    return std::nullopt;  // no closing quote
  }
  std::string_view t = token(s, i);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  size_t i = 0;
  skipBlanks(value, i);
  MediaType mt;
  std::string_view major = token(value, i);
  if (major.empty()) return std::nullopt;
  mt.type = LowerASCII(major);
  skipBlanks(value, i);
  if (i < value.size() && value[i] == '/') {
    ++i;
    skipBlanks(value, i);
    std::string_view minor = token(value, i);
    if (minor.empty()) return std::nullopt;
    mt.type += "/" + LowerASCII(minor);
  }
  for (;;) {
    skipBlanks(value, i);
    if (i >= value.size()) break;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skipBlanks(value, i);
    if (i >= value.size()) break;  // a trailing ";" is allowed
    std::string_view name = token(value, i);
    if (name.empty()) return std::nullopt;
    skipBlanks(value, i);
    if (i >= value.size() || value[i] != '=') return std::nullopt;
    ++i;
    skipBlanks(value, i);
    auto v = paramValue(value, i);
    if (!v) return std::nullopt;
    std::string key = LowerASCII(name);
    if (mt.params.count(key)) return std::nullopt;
    mt.params.emplace(std::move(key), std::move(*v));
  }
  return mt;
}

}  // namespace varnox::gateway
