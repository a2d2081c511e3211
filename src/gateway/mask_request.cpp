#include "gateway/mask_request.h"

#include <array>

#include <re2/re2.h>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/mask_rules.h"
#include "gateway/mediatype.h"
#include "gateway/multipart.h"
#include "gateway/query.h"

namespace varnox::gateway {

namespace {

constexpr std::array<std::string_view, 12> kSensitiveWords = {
    "password", "passwd",     "secret",      "token",      "api_key",       "api-key",
    "apikey",   "access_key", "private_key", "credential", "authorization", "auth"};

const RE2& tokenCountName() {
  static const RE2 re(R"(^(?:[a-z]+(?:_[a-z]+)*_)?tokens?(?:_count)?$)", MaskPatternOptions());
  return re;
}

const RE2& credentialWord() {
  static const RE2 re(
      R"re((?:^|_)(?:api|auth|access|refresh|session|bearer|id|secret|private|client|oauth|jwt|csrf|personal|user|app)(?:_|$))re",
      MaskPatternOptions());
  return re;
}

bool isJSONType(std::string_view mt) {
  return mt == "application/json" || (mt.find('/') != std::string_view::npos && mt.ends_with("+json"));
}

// The lower-cased media type without parameters, or empty when the value does not parse.
std::string mediaTypeOf(std::string_view contentType) {
  auto mt = ParseMediaType(TrimSpace(contentType));
  return mt ? mt->type : std::string();
}

void maskValue(JsonValue& v, bool inProperties, const MaskSnapshot& snap) {
  switch (v.kind) {
    case JsonValue::Kind::String:
      MaskInPlace(v.text, snap);
      return;
    case JsonValue::Kind::Array:
      for (auto& item : v.items) maskValue(item, false, snap);
      return;
    case JsonValue::Kind::Object:
      for (auto& [name, member] : v.members) {
        // A tool schema names its parameters under "properties": a parameter called password
        // keeps its schema object (a value under that name is still masked).
        if (sensitiveKey(name) && !(inProperties && member.isObject())) {
          member = JsonValue{.kind = JsonValue::Kind::String, .text = "****"};
          continue;
        }
        maskValue(member, name == "properties" && member.isObject(), snap);
      }
      return;
    default:
      return;
  }
}

// Control bytes (a tab excepted) percent-encoded, so a value never breaks a header line.
std::string escapeControls(std::string s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool any = false;
  for (char c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) any = true;
  if (!any) return s;
  std::string out;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool looksJSON(std::string_view body) {
  std::string_view t = TrimSpace(body);
  return !t.empty() && (t[0] == '{' || t[0] == '[');
}

bool sensitiveKey(std::string_view name) {
  std::string n = LowerASCII(name);
  bool any = false, other = false;
  for (std::string_view w : kSensitiveWords) {
    if (n.find(w) == std::string::npos) continue;
    any = true;
    if (w != "token") other = true;
  }
  if (!any) return false;
  if (other) return true;
  if (n == "token" || n == "tokens") return true;
  if (RE2::FullMatch(n, tokenCountName()) && !RE2::PartialMatch(n, credentialWord())) return false;
  return true;
}

void maskJSONValue(JsonValue& v) { maskValue(v, false, maskSnapshot()); }

namespace {

std::string encodeMasked(JsonValue& v, size_t size) {
  maskJSONValue(v);
  std::string out;
  out.reserve(size);
  AppendJson(out, v);
  return out;
}

}  // namespace

Result<std::string> maskJSONBody(std::string_view body, SharedDocument* doc) {
  // The shared parse is the reader's value below whenever that one succeeds: one value, then
  // nothing but white space. A failure is read again here for its own message.
  if (doc && doc->body().data() == body.data() && doc->body().size() == body.size())
    if (auto v = doc->Take()) return encodeMasked(*v, body.size());
  JsonReader r(body);
  auto v = r.ReadValue();
  if (!v) return Fail(Errorf("畸形 JSON 无法安全变形: %w", v.error()));
  r.SkipSpace();
  if (!r.AtEnd()) {
    // A further value is a second document; anything else is junk after the first.
    JsonReader more(body.substr(r.pos()));
    if (more.SkipValue()) return Fail("JSON 后存在多条文档/垃圾，拒绝变形");
    return Fail("JSON 尾部存在非空白内容，拒绝变形");
  }
  return encodeMasked(*v, body.size());
}

std::string maskFormBody(std::string_view body) {
  auto values = ParseQuery(body);
  if (!values) return MaskValueOnly(body);
  QueryValues out;
  for (const auto& [name, list] : *values) {
    std::string newName = MaskValueOnly(name);
    if (TrimSpace(newName).empty()) newName = "field";
    bool hide = sensitiveKey(name);
    auto& dst = out[newName];
    for (const auto& v : list) dst.push_back(hide ? std::string("****") : MaskValueOnly(v));
  }
  return EncodeQuery(out);
}

Result<SanitizedBody> maskMultipartBody(std::string_view contentType, std::string_view body) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return Fail("multipart boundary 缺失");
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return Fail("multipart boundary 缺失");

  auto writer = MultipartWriter::Make();
  if (!writer) return Fail(writer.error());
  MultipartReader reader(body, b->second);
  for (;;) {
    auto next = reader.Next(kMaxMultipartPart);
    if (!next) {
      switch (reader.failure()) {
        case MultipartReader::Failure::TooLarge:
          return Fail("multipart part 超过上限");
        case MultipartReader::Failure::Read:
          return Fail(Errorf("multipart part 读取失败: %w", next.error()));
        default:
          return Fail(Errorf("multipart 解析失败: %w", next.error()));
      }
    }
    if (!*next) break;
    Part& part = **next;
    if (auto ce = part.header.Get("Content-Encoding")) {
      std::string enc = LowerASCII(TrimSpace(*ce));
      if (!enc.empty() && enc != "identity")
        return Fail(Errorf("multipart part 级 Content-Encoding %q 不支持（无法保证变形生效）", *ce));
    }
    PartHeader header = part.header;
    header.Del("Content-Encoding");
    header.Del("Content-Length");
    std::string content;
    auto ct = part.header.Get("Content-Type");
    std::string pmt;
    if (ct) {
      auto parsed = ParseMediaType(TrimSpace(*ct));
      if (!parsed) return Fail(Errorf("multipart part Content-Type 非法: %q", *ct));
      pmt = parsed->type;
    }
    if (ct && isJSONType(pmt)) {
      auto masked = maskJSONBody(part.content);
      if (!masked) return Fail(masked.error());
      content = std::move(*masked);
    } else if (ct && pmt == "application/x-www-form-urlencoded") {
      content = maskFormBody(part.content);
    } else if (!ct || pmt.starts_with("text/")) {
      content = MaskValueOnly(part.content);
    } else {
      content = std::move(part.content);
    }
    writer->AddPart(header, content);
  }
  SanitizedBody out;
  out.contentType = "multipart/form-data; boundary=" + writer->boundary();
  out.body = writer->Close();
  return out;
}

Result<SanitizedBody> sanitizeBody(std::string_view contentType, std::string_view body, SharedDocument* doc) {
  std::string mt = mediaTypeOf(contentType);
  if (body.empty()) return SanitizedBody{std::string(body), {}};
  if (isJSONType(mt) || (mt.empty() && looksJSON(body))) {
    auto masked = maskJSONBody(body, doc);
    if (!masked) return Fail(masked.error());
    return SanitizedBody{std::move(*masked), {}};
  }
  if (mt == "application/x-www-form-urlencoded") return SanitizedBody{maskFormBody(body), {}};
  if (mt.starts_with("multipart/")) return maskMultipartBody(contentType, body);
  if (mt.starts_with("text/")) return SanitizedBody{MaskValueOnly(body), {}};
  if (!mt.empty()) return Fail(Errorf("unsupported content-type for masked body: %q", mt));
  return Fail("missing content-type and body is not JSON");
}

std::string maskHeaderValue(std::string_view value) {
  std::string m = MaskValueOnly(value);
  auto decoded = QueryUnescape(value);
  if (!decoded || *decoded == value) return escapeControls(std::move(m));
  std::string md = MaskValueOnly(*decoded);
  if (md != *decoded) return escapeControls(std::move(md));
  return escapeControls(std::move(m));
}

std::string maskRawQuery(std::string_view rawQuery) {
  if (rawQuery.empty()) return std::string(rawQuery);
  auto values = ParseQuery(rawQuery);
  if (!values) {
    // Not name=value pairs: mask it as one text, then encode it again as a query so that a
    // decoded blank or line break cannot reach the request line.
    auto decoded = QueryUnescape(rawQuery);
    std::string masked = MaskValueOnly(decoded ? std::string_view(*decoded) : rawQuery);
    return QueryEscape(masked, ";&=");
  }
  QueryValues out;
  for (const auto& [name, list] : *values) {
    std::string newName = MaskValueOnly(name);
    if (TrimSpace(newName).empty()) newName = "q";
    auto& dst = out[newName];
    for (const auto& v : list) dst.push_back(MaskValueOnly(v));
  }
  return EncodeQuery(out);
}

}  // namespace varnox::gateway
