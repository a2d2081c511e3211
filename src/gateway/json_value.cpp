#include "gateway/json_value.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/utf8.h"
#include "gateway/hexdigit.h"

namespace varnox::gateway {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

using internal::hexVal;

std::string describe(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return Sprintf("'\\x%02x'", static_cast<unsigned>(static_cast<unsigned char>(c)));
  return std::string("'") + c + "'";
}

}  // namespace

bool JsonReader::Consume(char c) {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

Result<std::string> JsonReader::ReadString() {
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(syntax("looking for beginning of object key string"));
  std::string out;
  if (auto st = string(&out); !st) return Fail(st.error());
  return out;
}

Error JsonReader::syntax(std::string_view context) const {
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  return Error("invalid character " + describe(s_[pos_]) + " " + std::string(context));
}

void JsonReader::SkipSpace() {
  while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
}

Result<JsonValue> JsonReader::ReadValue() {
  SkipSpace();
  JsonValue v;
  if (auto st = value(&v, 0); !st) return Fail(st.error());
  return v;
}

Result<std::string_view> JsonReader::SkipValue() {
  SkipSpace();
  size_t start = pos_;
  if (auto st = value(nullptr, 0); !st) return Fail(st.error());
  return s_.substr(start, pos_ - start);
}

Status JsonReader::value(JsonValue* out, int depth) {
  if (pos_ >= s_.size()) return Fail(syntax(""));
  char c = s_[pos_];
  auto literal = [&](std::string_view word, JsonValue::Kind kind) -> Status {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != word[i])
        return Fail(syntax(Sprintf("in literal %s (expecting '%c')", word, word[i])));
    }
    if (out) out->kind = kind;
    return Ok();
  };
  switch (c) {
    case 'n':
      return literal("null", JsonValue::Kind::Null);
    case 't':
      return literal("true", JsonValue::Kind::True);
    case 'f':
      return literal("false", JsonValue::Kind::False);
    case '"': {
      if (out) out->kind = JsonValue::Kind::String;
      return string(out ? &out->text : nullptr);
    }
    case '[': {
      if (depth + 1 > kMaxJsonDepth) return Fail("exceeded max depth");
      ++pos_;
      if (out) out->kind = JsonValue::Kind::Array;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      if (out) out->items.reserve(4);  // most arrays and objects are small: one allocation
      for (;;) {
        SkipSpace();
        JsonValue* item = nullptr;
        if (out) item = &out->items.emplace_back();
        if (auto st = value(item, depth + 1); !st) return st;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return Ok();
        }
        return Fail(syntax("after array element"));
      }
    }
    case '{': {
      if (depth + 1 > kMaxJsonDepth) return Fail("exceeded max depth");
      ++pos_;
      if (out) out->kind = JsonValue::Kind::Object;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      if (out) out->members.reserve(4);
      for (;;) {
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(syntax("looking for beginning of object key string"));
        std::string name;
        if (auto st = string(out ? &name : nullptr); !st) return st;
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(syntax("after object key"));
        ++pos_;
        SkipSpace();
        JsonValue* member = nullptr;
        if (out) member = &out->members.emplace_back(JsonMember{std::move(name), JsonValue{}}).second;
        if (auto st = value(member, depth + 1); !st) return st;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return Ok();
        }
        return Fail(syntax("after object key:value pair"));
      }
    }
    default:
      if (c == '-' || isDigit(c)) {
        size_t start = pos_;
        if (auto st = number(); !st) return st;
        if (out) {
          out->kind = JsonValue::Kind::Number;
          out->text.assign(s_.substr(start, pos_ - start));
        }
        return Ok();
      }
      return Fail(syntax("looking for beginning of value"));
  }
}

Status JsonReader::number() {
  if (s_[pos_] == '-') {
    ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return Fail(syntax("in numeric literal"));
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return Fail(syntax("after decimal point in numeric literal"));
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return Fail(syntax("in exponent of numeric literal"));
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }
  return Ok();
}

Status JsonReader::string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= s_.size()) return Fail(syntax(""));
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Fail(syntax("in string literal"));
    if (c == '\\') {
      ++pos_;
      if (pos_ >= s_.size()) return Fail(syntax(""));
      char e = s_[pos_];
      char plain = JsonSimpleEscape(e);
      if (!plain && e != 'u') return Fail(syntax("in string escape code"));
      if (plain) {
        if (out) out->push_back(plain);
        ++pos_;
        continue;
      }
      auto hex4 = [&](size_t at) -> int {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (size_t i = 0; i < 4; ++i) {
          int h = hexVal(s_[at + i]);
          if (h < 0) return -1;
          v = v * 16 + h;
        }
        return v;
      };
      int u = hex4(pos_ + 1);
      if (u < 0) {
        // point at the first bad hex digit, as the standard decoder does
        size_t i = pos_ + 1;
        while (i < s_.size() && i < pos_ + 5 && hexVal(s_[i]) >= 0) ++i;
        pos_ = i;
        return Fail(syntax("in \\u hexadecimal character escape"));
      }
      pos_ += 5;
      char32_t r = static_cast<char32_t>(u);
      if (u >= 0xD800 && u < 0xDC00) {
        int lo = -1;
        if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') lo = hex4(pos_ + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          pos_ += 6;
        } else {
          r = utf8::kRuneError;
        }
      } else if (u >= 0xDC00 && u < 0xE000) {
        r = utf8::kRuneError;
      }
      if (out) utf8::Append(*out, r);
      continue;
    }
    if (c < 0x80) {  // a run of plain bytes at once
      size_t run = JsonPlainRun(s_.substr(pos_));
      if (out) out->append(s_.data() + pos_, run);
      pos_ += run;
      continue;
    }
    size_t size = 0;
    char32_t r = utf8::Decode(s_, pos_, &size);
    if (out) {
      if (r == utf8::kRuneError && size == 1)
        utf8::Append(*out, utf8::kRuneError);
      else
        out->append(s_.substr(pos_, size));
    }
    pos_ += size;
  }
}

Result<JsonValue> ParseJsonDocument(std::string_view text) {
  JsonReader r(text);
  auto v = r.ReadValue();
  if (!v) return v;
  r.SkipSpace();
  if (!r.AtEnd()) return Fail(r.SyntaxError("after top-level value"));
  return v;
}

const Result<JsonValue>& SharedDocument::Get() {
  if (!doc_) doc_ = ParseJsonDocument(body_);
  return *doc_;
}

Result<JsonValue> SharedDocument::Take() {
  if (!doc_) return ParseJsonDocument(body_);
  Result<JsonValue> out = std::move(*doc_);
  doc_.reset();
  return out;
}

Result<std::map<std::string, std::string>> DecodeRawObject(std::string_view text) {
  JsonReader r(text);
  std::map<std::string, std::string> out;
  if (!r.Consume('{')) {
    r.SkipSpace();
    if (r.AtEnd()) return Fail("unexpected end of JSON input");
    if (auto v = r.SkipValue(); !v) return Fail(v.error());
    return Fail("json: cannot unmarshal non-object value into an object");
  }
  if (!r.Consume('}')) {
    for (;;) {
      auto name = r.ReadString();
      if (!name) return Fail(name.error());
      if (!r.Consume(':')) return Fail(r.SyntaxError("after object key"));
      auto raw = r.SkipValue();
      if (!raw) return Fail(raw.error());
      out[*name] = std::string(*raw);
      if (r.Consume(',')) continue;
      if (r.Consume('}')) break;
      return Fail(r.SyntaxError("after object key:value pair"));
    }
  }
  r.SkipSpace();
  if (!r.AtEnd()) return Fail(r.SyntaxError("after top-level value"));
  return out;
}

Result<std::vector<std::string>> DecodeRawArray(std::string_view text) {
  JsonReader r(text);
  std::vector<std::string> out;
  if (!r.Consume('[')) {
    r.SkipSpace();
    if (r.AtEnd()) return Fail("unexpected end of JSON input");
    if (auto v = r.SkipValue(); !v) return Fail(v.error());
    return Fail("json: cannot unmarshal non-array value into an array");
  }
  if (!r.Consume(']')) {
    for (;;) {
      auto raw = r.SkipValue();
      if (!raw) return Fail(raw.error());
      out.emplace_back(*raw);
      if (r.Consume(',')) continue;
      if (r.Consume(']')) break;
      return Fail(r.SyntaxError("after array element"));
    }
  }
  r.SkipSpace();
  if (!r.AtEnd()) return Fail(r.SyntaxError("after top-level value"));
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) { AppendJsonQuoted(out, s, /*html_escape=*/false); }

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

void AppendJson(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::True:
      out += "true";
      return;
    case JsonValue::Kind::False:
      out += "false";
      return;
    case JsonValue::Kind::Number:
      out += v.text;
      return;
    case JsonValue::Kind::String:
      AppendJsonString(out, v.text);
      return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        AppendJson(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      // Ascending names; of a repeated name the last member counts. The order of a small
      // object is sorted on the stack (an insertion sort: stable, as stable_sort is).
      auto less = [&](size_t a, size_t b) { return v.members[a].first < v.members[b].first; };
      constexpr size_t kSmall = 16;
      size_t small[kSmall];
      std::vector<size_t> large;
      std::span<size_t> order;
      if (v.members.size() <= kSmall) {
        order = std::span<size_t>(small, v.members.size());
        for (size_t i = 0; i < order.size(); ++i) {
          size_t j = i;
          for (; j > 0 && less(i, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = i;
        }
      } else {
        large.resize(v.members.size());
        std::iota(large.begin(), large.end(), size_t{0});
        std::stable_sort(large.begin(), large.end(), less);
        order = large;
      }
      out.push_back('{');
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && v.members[order[k + 1]].first == v.members[order[k]].first) continue;
        const auto& [name, member] = v.members[order[k]];
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, name);
        out.push_back(':');
        AppendJson(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string EncodeJson(const JsonValue& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

std::string EncodeRawObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    out += raw;
  }
  out.push_back('}');
  return out;
}

}  // namespace varnox::gateway
