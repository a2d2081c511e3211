#include "gateway/sniff.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "gateway/hexdigit.h"

namespace varnox::gateway {

usageSniffer::usageSniffer(std::string_view ct) {
  isSSE_ = LowerASCII(ct).find("text/event-stream") != std::string::npos;
}

void usageSniffer::feed(std::string_view data) {
  if (isSSE_) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (line_.size() + data.size() <= kSniffLineMax)
          line_.append(data);
        else
          line_.clear();  // too long to examine: dropped
        return;
      }
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (line_.empty()) {
        if (piece.size() <= kSniffLineMax) feedLine(piece);
      } else if (line_.size() + piece.size() <= kSniffLineMax) {
        line_.append(piece);
        feedLine(line_);
      }
      line_.clear();
    }
    return;
  }
  if (over_) return;
  if (buf_.size() + data.size() > kSniffCopyMax) {
    over_ = true;
    std::string().swap(buf_);
    return;
  }
  buf_.append(data);
}

void usageSniffer::feedLine(std::string_view line) {
  line = TrimSpace(line);
  if (!line.starts_with("data:")) return;
  std::string_view rest = TrimSpace(line.substr(5));
  if (!rest.starts_with("{")) return;
  if (rest.find("\"usage\"") == std::string_view::npos && rest.find("\"input_tokens\"") == std::string_view::npos &&
      rest.find("\"model\"") == std::string_view::npos)
    return;
  absorb(rest);
}

namespace {

// A strict reader of the few members the sniffer looks at. It accepts exactly the texts
// nlohmann-json's parser accepts (RFC 8259: no comments, well-formed UTF-8, a surrogate escape
// only in a pair, no number beyond a double's range) and reads a repeated name's last value,
// as that parser does, without building a tree. Nesting goes as deep as the text does: values
// are skipped with a stack on the heap, never by recursion.
constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = internal::hexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The bytes of one well-formed UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
  unsigned c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Validates the string at s[i] (its opening quote); the position after it, or npos. With out,
// the decoded text is appended.
size_t readString(std::string_view s, size_t i, std::string* out) {
  ++i;
  for (;;) {
    size_t run = JsonPlainRun(s.substr(std::min(i, s.size())));
    if (out) out->append(s.data() + i, run);
    i += run;
    if (i >= s.size()) return npos;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c >= 0x80) {
      size_t n = utf8Seq(s, i);
      if (n == 0) return npos;
      if (out) out->append(s.data() + i, n);
      i += n;
      continue;
    }
    // A backslash.
    if (++i >= s.size()) return npos;
    char plain = JsonSimpleEscape(s[i]);
    if (!plain && s[i] != 'u') return npos;
    if (plain) {
      if (out) out->push_back(plain);
      ++i;
      continue;
    }
    int u = hex4(s, i + 1);
    if (u < 0) return npos;
    i += 5;
    char32_t r = static_cast<char32_t>(u);
    if (u >= 0xDC00 && u < 0xE000) return npos;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return npos;
      int lo = hex4(s, i + 2);
      if (lo < 0xDC00 || lo >= 0xE000) return npos;
      r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
      i += 6;
    }
    if (out) utf8::Append(*out, r);
  }
}

// A number as the library stores it: an integer when the literal has neither fraction nor
// exponent and fits (signed with a minus, else unsigned), else a double.
struct Number {
  enum class Kind { Signed, Unsigned, Float } kind = Kind::Float;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Validates the number at s[i]; the position after it, or npos (a literal beyond a double's
// range is refused, as the library refuses it).
size_t readNumber(std::string_view s, size_t i, Number* out) {
  size_t start = i;
  bool integral = true;
  if (s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return npos;
  if (s[i] == '0')
    ++i;
  else
    while (i < s.size() && isDigit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    if (++i >= s.size() || !isDigit(s[i])) return npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  std::string_view lit = s.substr(start, i - start);
  if (integral && lit.size() <= 20) {  // a longer one cannot fit 64 bits
    if (lit[0] == '-') {
      int64_t v = 0;
      if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v); r.ec == std::errc()) {
        if (out) *out = {Number::Kind::Signed, v, 0, 0};
        return i;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v); r.ec == std::errc()) {
        if (out) *out = {Number::Kind::Unsigned, 0, v, 0};
        return i;
      }
    }
  }
  std::string text(lit);  // strtod wants a terminated text; numbers here are short and rare
  double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return npos;
  if (out) *out = {Number::Kind::Float, 0, 0, d};
  return i;
}

// Validates the value at s[i] (white space before it allowed); the position after it, or npos.
size_t skipValue(std::string_view s, size_t i) {
  std::string open;  // the enclosing '{' and '[' (an SSO string: shallow values never allocate)
  bool wantKey = false;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size()) return npos;
    if (wantKey) {
      if (s[i] != '"') return npos;
      i = readString(s, i, nullptr);
      if (i == npos) return npos;
      i = skipSpace(s, i);
      if (i >= s.size() || s[i] != ':') return npos;
      i = skipSpace(s, i + 1);
      if (i >= s.size()) return npos;
      wantKey = false;
    }
    char c = s[i];
    bool scalar = true;
    switch (c) {
      case '{':
      case '[': {
        size_t j = skipSpace(s, i + 1);
        if (j < s.size() && s[j] == (c == '{' ? '}' : ']')) {
          i = j + 1;
        } else {
          open.push_back(c);
          i = j;
          wantKey = c == '{';
          scalar = false;
        }
        break;
      }
      case '"':
        i = readString(s, i, nullptr);
        break;
      case 't':
        i = s.substr(i).starts_with("true") ? i + 4 : npos;
        break;
      case 'f':
        i = s.substr(i).starts_with("false") ? i + 5 : npos;
        break;
      case 'n':
        i = s.substr(i).starts_with("null") ? i + 4 : npos;
        break;
      default:
        i = c == '-' || isDigit(c) ? readNumber(s, i, nullptr) : npos;
    }
    if (i == npos) return npos;
    if (!scalar) continue;
    // After a value: close what it ends, or go on to the next element or member.
    for (;;) {
      if (open.empty()) return i;
      i = skipSpace(s, i);
      if (i >= s.size()) return npos;
      if (s[i] == ',') {
        ++i;
        wantKey = open.back() == '{';
        break;
      }
      if (s[i] != (open.back() == '{' ? '}' : ']')) return npos;
      ++i;
      open.pop_back();
    }
  }
}

// Walks the members of the object at s[i] (white space before it allowed), calling
// fn(name, value) with each value's span; the position after the object, or npos when the
// text there is not a valid object (members before the fault were passed on already).
template <class Fn>
size_t forMembers(std::string_view s, size_t i, Fn&& fn) {
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return npos;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  std::string decoded;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return npos;
    size_t nameAt = i;
    i = readString(s, i, nullptr);
    if (i == npos) return npos;
    std::string_view name = s.substr(nameAt + 1, i - nameAt - 2);
    if (name.find('\\') != std::string_view::npos) {
      decoded.clear();
      readString(s, nameAt, &decoded);
      name = decoded;
    }
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return npos;
    size_t valueAt = skipSpace(s, i + 1);
    i = skipValue(s, valueAt);
    if (i == npos) return npos;
    fn(name, s.substr(valueAt, i - valueAt));
    i = skipSpace(s, i);
    if (i >= s.size()) return npos;
    if (s[i] == '}') return i + 1;
    if (s[i] != ',') return npos;
    ++i;
  }
}

// The last value of each wanted name of a (valid) object span.
template <size_t N>
std::array<std::string_view, N> membersOf(std::string_view obj, const std::array<std::string_view, N>& names) {
  std::array<std::string_view, N> out{};
  forMembers(obj, 0, [&](std::string_view name, std::string_view value) {
    for (size_t k = 0; k < N; ++k)
      if (name == names[k]) out[k] = value;
  });
  return out;
}

bool isObject(std::string_view v) { return !v.empty() && v[0] == '{'; }

// A JSON number above 0, cut to a whole number.
std::optional<int64_t> counted(std::string_view v) {
  if (v.empty() || !(v[0] == '-' || isDigit(v[0]))) return std::nullopt;
  Number num;
  if (readNumber(v, 0, &num) == npos) return std::nullopt;
  double d = num.kind == Number::Kind::Float      ? num.d
             : num.kind == Number::Kind::Unsigned ? static_cast<double>(num.u)
                                                  : static_cast<double>(num.i);
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  if (d >= 9.2e18) return std::nullopt;
  int64_t n = static_cast<int64_t>(std::trunc(d));
  if (num.kind == Number::Kind::Unsigned) n = static_cast<int64_t>(num.u);
  if (num.kind == Number::Kind::Signed) n = num.i;
  return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

std::optional<int64_t> firstCounted(std::string_view a, std::string_view b) {
  if (auto v = counted(a)) return v;
  return counted(b);
}

// A string value that decodes to a non-empty text (every escape yields at least one byte).
bool nonEmptyString(std::string_view v) { return v.size() > 2 && v[0] == '"'; }

std::string decodedString(std::string_view v) {
  std::string out;
  readString(v, 0, &out);
  return out;
}

}  // namespace

void usageSniffer::absorb(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kTop = {"message", "model", "usage"};
  std::array<std::string_view, 3> top{};
  size_t end = forMembers(text, 0, [&](std::string_view name, std::string_view value) {
    for (size_t k = 0; k < kTop.size(); ++k)
      if (name == kTop[k]) top[k] = value;
  });
  if (end == npos || skipSpace(text, end) != text.size()) return;  // not exactly one object
  auto [msg, model, usage] = top;
  if (isObject(msg)) {
    auto [m, u] = membersOf(msg, std::array<std::string_view, 2>{"model", "usage"});
    if (nonEmptyString(m)) stat_.Model = decodedString(m);
    if (isObject(u)) absorbUsage(u);
  }
  if (nonEmptyString(model) && stat_.Model.empty()) stat_.Model = decodedString(model);
  if (isObject(usage)) absorbUsage(usage);
}

void usageSniffer::absorbUsage(std::string_view usage) {
  static constexpr std::array<std::string_view, 9> kNames = {"prompt_tokens",
                                                             "input_tokens",
                                                             "completion_tokens",
                                                             "output_tokens",
                                                             "cache_read_input_tokens",
                                                             "prompt_cache_hit_tokens",
                                                             "prompt_tokens_details",
                                                             "input_tokens_details",
                                                             "cache_creation_input_tokens"};
  auto u = membersOf(usage, kNames);
  if (auto v = firstCounted(u[0], u[1])) {
    stat_.Input = *v;
    stat_.Found = true;
  }
  if (auto v = firstCounted(u[2], u[3])) {
    stat_.Output = *v;
    stat_.Found = true;
  }
  if (auto v = firstCounted(u[4], u[5])) stat_.CacheRead = *v;
  for (std::string_view d : {u[6], u[7]})
    if (isObject(d))
      if (auto v = counted(membersOf(d, std::array<std::string_view, 1>{"cached_tokens"})[0])) stat_.CacheRead = *v;
  if (auto v = counted(u[8])) stat_.CacheWrite = *v;
}

UsageStat usageSniffer::result() {
  if (!isSSE_ && !over_ && !buf_.empty() && buf_[0] == '{' &&
      (buf_.find("\"usage\"") != std::string::npos || buf_.find("\"model\"") != std::string::npos)) {
    absorb(buf_);
    std::string().swap(buf_);
  }
  return stat_;
}

std::pair<int64_t, Status> copyAndSniff(httpd::ResponseWriter& w, httpd::Body& body, usageSniffer& s) {
  int64_t written = 0;
  std::unique_ptr<char[]> buf(new char[kRelayChunk]);  // not zeroed: only what is read is used
  for (;;) {
    auto n = body.Read(buf.get(), kRelayChunk);
    if (!n) return {written, Fail(n.error())};
    if (*n == 0) return {written, Ok()};
    std::string_view piece(buf.get(), *n);
    s.feed(piece);
    if (!w.Write(piece)) return {written, Fail(Error("write to client failed"))};
    written += static_cast<int64_t>(*n);
    if (s.isSSE()) w.Flush();
  }
}

}  // namespace varnox::gateway
