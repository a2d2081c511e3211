// The canonical record encoding that both the writer and the verifier hash.
#include <cmath>

#include <openssl/evp.h>

#include "audit/audit.h"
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

}  // namespace

Result<std::string> CanonicalJSON(const Json& record) {
  auto n = Normalized(record);
  if (!n) return Fail(n.error());
  return WriteJson(*n, {.indent = false, .html_escape = true, .sort_keys = true});
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace varnox::audit
