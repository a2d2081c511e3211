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

// The library's reader takes one byte at a time through a generic input adapter; for the
// forms JsonScanner reads, this reader builds the same tree several times faster. On
// anything else it gives up and the library's reader reads the text again from the start,
// so what ParseJson returns, tree or error, is always what that reader makes of it.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : in_(text) {}

  bool Document(Json& out) { return Value(out, 0) && in_.AtEnd(); }

 private:
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kIndexFrom = 16;  // below this a scan is cheaper than hashing
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The keys of one large object under construction, as positions into members_ past base.
  class KeyIndex {
   public:
    KeyIndex(const std::vector<std::pair<std::string, Json>>& members, size_t base) : m_(members), base_(base) {}
    size_t Find(std::string_view key, size_t hash) const {
      for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
        if (slots_[i] == 0) return kNone;
        size_t at = slots_[i] - 1;
        if (hashes_[at] == hash && m_[base_ + at].first == key) return at;
      }
    }
    void Add(size_t hash) {
      hashes_.push_back(hash);
      if (hashes_.size() * 2 > slots_.size()) {
        slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
        mask_ = slots_.size() - 1;
        for (size_t at = 0; at < hashes_.size(); ++at) Place(at);
      } else {
        Place(hashes_.size() - 1);
      }
    }

   private:
    void Place(size_t at) {
      size_t i = hashes_[at] & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = at + 1;
    }
    const std::vector<std::pair<std::string, Json>>& m_;
    size_t base_;
    std::vector<size_t> hashes_;
    std::vector<size_t> slots_;
    size_t mask_ = 0;
  };

  bool Value(Json& out, int depth) {
    switch (in_.Peek()) {
      case '{':
        return depth < kMaxDepth && Object(out, depth + 1);
      case '[':
        return depth < kMaxDepth && Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!in_.String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
      case 'f': {
        bool b = false;
        if (!in_.Bool(b)) return false;
        out = b;
        return true;
      }
      case 'n':
        if (!in_.Null()) return false;
        out = nullptr;
        return true;
      default: {
        uint64_t magnitude = 0;
        bool negative = false;
        if (!in_.Integer(magnitude, negative)) return false;
        if (negative)
          out = static_cast<Json::number_integer_t>(-static_cast<int64_t>(magnitude));
        else
          out = static_cast<Json::number_unsigned_t>(magnitude);
        return true;
      }
    }
  }

  bool Array(Json& out, int depth) {
    in_.Take('[');
    Json::array_t items;
    if (!in_.Take(']')) {
      do {
        Json v;
        if (!Value(v, depth)) return false;
        items.push_back(std::move(v));
      } while (in_.Take(','));
      if (!in_.Take(']')) return false;
    }
    out = Json(std::move(items));
    return true;
  }

  // Members are gathered on one stack shared by every level, so an object is allocated
  // once, at its final size; a repeated key keeps its first place and takes its last value.
  bool Object(Json& out, int depth) {
    in_.Take('{');
    const size_t base = members_.size();
    std::unique_ptr<KeyIndex> index;
    if (!in_.Take('}')) {
      do {
        std::string key;
        if (!in_.String(key) || !in_.Take(':')) return false;
        Json v;
        if (!Value(v, depth)) return false;
        size_t count = members_.size() - base, at = kNone;
        if (index) {
          size_t hash = std::hash<std::string_view>{}(key);
          at = index->Find(key, hash);
          if (at == kNone) index->Add(hash);
        } else {
          for (size_t i = 0; i < count; ++i)
            if (members_[base + i].first == key) {
              at = i;
              break;
            }
        }
        if (at == kNone) {
          members_.emplace_back(std::move(key), std::move(v));
          if (!index && count + 1 >= kIndexFrom) {
            index = std::make_unique<KeyIndex>(members_, base);
            for (size_t i = base; i < members_.size(); ++i)
              index->Add(std::hash<std::string_view>{}(members_[i].first));
          }
        } else {
          members_[base + at].second = std::move(v);
        }
      } while (in_.Take(','));
      if (!in_.Take('}')) return false;
    }
    out = Json::object();
    Json::object_t::Container& obj = out.get_ref<Json::object_t&>();
    obj.reserve(members_.size() - base);
    for (size_t i = base; i < members_.size(); ++i)
      obj.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return true;
  }

  JsonScanner in_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

void JsonScanner::SkipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

char JsonScanner::Peek() {
  SkipSpace();
  return p_ == end_ ? '\0' : *p_;
}

bool JsonScanner::Take(char c) {
  SkipSpace();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool JsonScanner::AtEnd() {
  SkipSpace();
  return p_ == end_;
}

bool JsonScanner::Word(std::string_view word) {
  SkipSpace();
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool JsonScanner::Null() { return Word("null"); }

bool JsonScanner::Bool(bool& out) {
  if (Word("true")) {
    out = true;
    return true;
  }
  if (Word("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JsonScanner::Integer(uint64_t& magnitude, bool& negative) {
  SkipSpace();
  negative = p_ != end_ && *p_ == '-';
  if (negative) ++p_;
  auto digit = [&](const char* q) { return q != end_ && *q >= '0' && *q <= '9'; };
  if (!digit(p_)) return false;
  if (*p_ == '0' && digit(p_ + 1)) return false;  // a leading zero: not JSON
  uint64_t v = 0;
  int digits = 0;
  for (; digit(p_); ++p_) {
    if (++digits > 18) return false;
    v = v * 10 + static_cast<uint64_t>(*p_ - '0');
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  magnitude = v;
  return true;
}

bool JsonScanner::Int64(int64_t& out) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (!Integer(magnitude, negative)) return false;
  out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Four hex digits after "\u" at p, or false.
static bool Hex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 6) return false;
  out = 0;
  for (int i = 2; i < 6; ++i) {
    char c = p[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// A \u escape at p_ (a surrogate pair as one code point), as the library decodes it; a lone
// or unpaired surrogate is a fault, left to the library.
bool JsonScanner::Escape(uint32_t& cp) {
  if (!Hex4(p_, end_, cp)) return false;
  p_ += 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || !Hex4(p_, end_, low) || low < 0xDC00 || low > 0xDFFF)
      return false;
    p_ += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return true;
}

bool JsonScanner::String(std::string& out) {
  if (!Take('"')) return false;
  out.clear();
  for (;;) {
    size_t run = JsonPlainRun(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    out.append(p_, run);
    p_ += run;
    if (p_ == end_) return false;
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (p_ + 1 == end_) return false;
      if (p_[1] == 'u') {
        uint32_t cp = 0;
        if (!Escape(cp)) return false;
        utf8::Append(out, cp);
        continue;
      }
      char plain = JsonSimpleEscape(p_[1]);
      if (!plain) return false;  // a fault: the library's reader words it
      out += plain;
      p_ += 2;
      continue;
    }
    if (c < 0x80) return false;  // a control character
    // Well-formed UTF-8 only (no overlong form, surrogate or code point past U+10FFFF), the
    // sequences the library's reader accepts.
    size_t n = 0;
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    if (utf8::Decode(rest, 0, &n) == utf8::kRuneError && n == 1) return false;
    out.append(p_, n);
    p_ += n;
  }
}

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
  if (Json quick; QuickReader(text).Document(quick)) return quick;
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
