#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/strfmt.h"
#include "base/utf8.h"

namespace varnox {
namespace {

using Json = nlohmann::ordered_json;

void AppendString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    if (size_t run = JsonPlainRun(s.substr(i), html)) {
      out.append(s.data() + i, run);
      i += run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default: {
          // below 0x20, or <, > and & of the HTML-safe form
          char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, 6);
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
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), st.html_escape);
      return;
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
      if (st.sort_keys) std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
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
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// The reader's own tree builder looks every key up in the object it fills, which for an
// insertion-ordered object is a linear search: n² for a record with one entry per file.
// This builder appends each member and indexes the keys of large objects in a hash table,
// so repeated keys still resolve as the reader's builder resolves them (first place, last
// value) in linear time.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(std::move(v)); }
  bool start_object(std::size_t) {
    stack_.push_back({Place(Json::value_t::object), nullptr});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({Place(Json::value_t::array), nullptr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    auto& level = stack_.back();
    // The container itself: the map's own operator[] takes a key, not a position.
    Json::object_t::Container& obj = level.value->get_ref<Json::object_t&>();
    constexpr size_t kIndexFrom = 16;  // below this a scan is cheaper than hashing
    if (!level.index && obj.size() >= kIndexFrom) {
      level.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < obj.size(); ++i) level.index->emplace(obj[i].first, i);
    }
    size_t at = obj.size();
    if (level.index) {
      if (auto it = level.index->find(k); it != level.index->end()) at = it->second;
    } else {
      for (size_t i = 0; i < obj.size(); ++i)
        if (obj[i].first == k) {
          at = i;
          break;
        }
    }
    if (at == obj.size()) {
      if (level.index) level.index->emplace(k, at);
      obj.emplace_back(std::move(k), nullptr);
    }
    member_ = &obj[at].second;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  struct Level {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  template <class V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  template <class V>
  Json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back().value;
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  std::vector<Level> stack_;
  Json* member_ = nullptr;
};

}  // namespace

Json JsonStringMap(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  auto& obj = j.get_ref<Json::object_t&>();
  obj.reserve(m.size());
  for (const auto& [k, v] : m) obj.emplace_back(k, v);  // keys unique: no lookup needed
  return j;
}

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

void AppendJsonQuoted(std::string& out, std::string_view s, bool html_escape) { AppendString(out, s, html_escape); }

Result<Json> ParseJson(std::string_view text, std::string_view area) {
  // The reader stops at a NUL byte as if the text ended there; no JSON text holds one, so
  // bytes after the value are refused instead of ignored.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(std::string(area) +
                Sprintf("NUL 字节位于偏移 %d：值之后还有多余字节，记录已损坏", static_cast<int64_t>(nul)));
  try {
    Json out;
    TreeBuilder builder(out);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string(area) + e.what());
  }
}

}  // namespace varnox
