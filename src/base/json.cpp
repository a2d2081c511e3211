#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/strfmt.h"
#include "base/utf8.h"

namespace varnox {
namespace {

// Printable ASCII that goes out as it is.
bool PlainASCII(unsigned char c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

void AppendString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (PlainASCII(c, html)) {  // a whole run at once: request bodies are mostly such runs
      size_t j = i + 1;
      while (j < s.size() && PlainASCII(static_cast<unsigned char>(s[j]), html)) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = utf8::Decode(s, i, &sz);
    if (r == utf8::kRuneError && sz == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, sz));
    }
    i += sz;
  }
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7, as the standard encoder writes it
    size_t e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() == e + 4) s.erase(e + 2, 1);
    out += s;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Write(std::string& out, const Json& v, const JsonStyle& st, int depth) {
  auto newline = [&](int d) {
    if (!st.indent) return;
    out += '\n';
    out.append(size_t(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: AppendFloat(out, v.get<double>()); return;
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>(), st.html_escape); return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, st, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (st.sort_keys)
        std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (auto& [k, val] : items) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, *k, st.html_escape);
        out += st.indent ? ": " : ":";
        Write(out, *val, st, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string WriteJson(const Json& value, JsonStyle style) {
  std::string out;
  Write(out, value, style, 0);
  return out;
}

std::string JsonQuote(std::string_view s, bool html_escape) {
  std::string out;
  AppendString(out, s, html_escape);
  return out;
}

Result<Json> ParseJson(std::string_view text, std::string_view area) {
  // The reader stops at a NUL byte as if the text ended there; no JSON text holds one, so
  // bytes after the value are refused instead of ignored.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(std::string(area) + Sprintf("NUL 字节位于偏移 %d：值之后还有多余字节，记录已损坏", static_cast<int64_t>(nul)));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string(area) + e.what());
  }
}

}  // namespace varnox
