// The canonical record encoding that both the writer and the verifier hash.
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "audit/audit.h"
#include "audit/internal.h"
#include "base/encoding.h"
#include "base/strfmt.h"
#include "base/utf8.h"

namespace varnox::audit {
namespace {

std::string ValidUTF8(const std::string& s) {
  if (utf8::Valid(s)) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t sz;
    char32_t r = utf8::Decode(s, i, &sz);
    utf8::Append(out, r);
    i += sz;
  }
  return out;
}

// A copy in which every text is valid UTF-8 before keys are sorted, so that the written line
// decodes back into exactly the values that were hashed.
Result<Json> Normalized(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return Json(ValidUTF8(v.get_ref<const std::string&>()));
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Errorf("audit: 记录无法编码：不支持的数值 %v", d));
      return Json(d == 0 ? 0.0 : d);  // -0 reads back as 0
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) {
        auto n = Normalized(item);
        if (!n) return n;
        out.push_back(std::move(*n));
      }
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto n = Normalized(it.value());
        if (!n) return n;
        out[ValidUTF8(it.key())] = std::move(*n);
      }
      return out;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return Fail(Error("audit: 记录无法编码：不支持的值类型"));
    default:
      return v;
  }
}

// Writes v canonically into out without copying it. Returns false, with out left partly
// written, when an object key is not valid UTF-8: normalizing such keys can make two of them
// one, so those records take the normalizing copy.
Result<bool> writeCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      // The writer replaces invalid bytes by U+FFFD exactly as ValidUTF8 does.
      AppendJsonQuoted(out, v.get_ref<const std::string&>(), /*html_escape=*/true);
      return true;
    case Json::value_t::number_integer: {
      fmt::format_int n(v.get<int64_t>());
      out.append(n.data(), n.size());
      return true;
    }
    case Json::value_t::number_unsigned: {
      fmt::format_int n(v.get<uint64_t>());
      out.append(n.data(), n.size());
      return true;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Errorf("audit: 记录无法编码：不支持的数值 %v", d));
      out += WriteJson(Json(d == 0 ? 0.0 : d), {.indent = false});  // -0 reads back as 0
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        auto w = writeCanonical(out, item);
        if (!w || !*w) return w;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!utf8::Valid(it.key())) return false;
        items.emplace_back(&it.key(), &it.value());
      }
      std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (auto& [k, val] : items) {
        if (!first) out += ',';
        first = false;
        AppendJsonQuoted(out, *k, /*html_escape=*/true);
        out += ':';
        auto w = writeCanonical(out, *val);
        if (!w || !*w) return w;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return Fail(Error("audit: 记录无法编码：不支持的值类型"));
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    default:
      out += "null";
      return true;
  }
}

// The canonical form of v: written directly, or through the normalizing copy.
Result<std::string> canonical(const Json& v) {
  std::string out;
  out.reserve(1024);  // a whole record in one allocation, mostly
  auto w = writeCanonical(out, v);
  if (!w) return Fail(w.error());
  if (*w) return out;
  auto n = Normalized(v);
  if (!n) return Fail(n.error());
  return WriteJson(*n, {.indent = false, .html_escape = true, .sort_keys = true});
}

}  // namespace

Result<std::string> CanonicalJSON(const Json& record) { return canonical(record); }

Result<HashedLine> canonicalHashed(const Json& record) {
  if (!record.is_object()) return Fail(Error("audit: 审计记录必须是 JSON 对象"));
  auto form = canonical(record);
  if (!form) return Fail(form.error());
  HashedLine out;
  out.hash = SHA256Hex(*form);
  // The "hash" member goes where its name sorts among the (normalized) top-level names; no
  // other name normalizes to "hash", and the record has none of its own.
  std::string member = "\"hash\":\"" + out.hash + "\"";
  // The top-level members that sort before "hash": counted on the names themselves when all
  // are valid UTF-8 (they are distinct then), else on their normalized forms, which may merge.
  size_t before = 0;
  bool valid = true;
  for (auto it = record.begin(); it != record.end() && valid; ++it) {
    valid = utf8::Valid(it.key());
    if (it.key() < "hash") ++before;
  }
  if (!valid) {
    std::vector<std::string> names;
    names.reserve(record.size());
    for (auto it = record.begin(); it != record.end(); ++it) names.push_back(ValidUTF8(it.key()));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    before = 0;
    while (before < names.size() && names[before] < "hash") ++before;
  }
  if (record.empty()) {
    out.line = "{" + member + "}";
    return out;
  }
  // Skip the members before the insertion point: the form is compact, so its top-level
  // commas are the ones outside strings at nesting depth 1.
  const std::string& s = *form;
  size_t at = 1;
  if (before > 0) {
    size_t seen = 0;
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          at = i;
          break;
        }
      } else if (c == ',' && depth == 1 && ++seen == before) {
        at = i;
        break;
      }
    }
    out.line.reserve(s.size() + member.size() + 1);
    out.line.append(s, 0, at).append(",").append(member).append(s, at);
  } else {
    out.line.reserve(s.size() + member.size() + 1);
    out.line.append("{").append(member).append(",").append(s, 1);
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: the legacy EVP_sha256() handle makes every digest fetch it again.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(data.data(), data.size(), md, &len, sha256 ? sha256 : EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace varnox::audit
