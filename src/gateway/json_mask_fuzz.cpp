// The JSON masker on any body: it refuses cleanly or returns valid JSON of the input's shape
// (same kinds, members and lengths; only strings change, a sensitive member becomes "****"),
// and the result encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/json_value.h"
#include "gateway/mask_request.h"

namespace {

using varnox::gateway::JsonValue;

void check(bool ok) {
  if (!ok) std::abort();
}

// in as the encoder writes it: members sorted, a repeated name once (its last value).
const JsonValue* member(const JsonValue& obj, const std::string& name) {
  const JsonValue* last = nullptr;
  for (const auto& [n, v] : obj.members)
    if (n == name) last = &v;
  return last;
}

void sameShape(const JsonValue& in, const JsonValue& out) {
  check(in.kind == out.kind);
  switch (in.kind) {
    case JsonValue::Kind::Number:
      check(in.text == out.text);
      break;
    case JsonValue::Kind::Array:
      check(in.items.size() == out.items.size());
      for (size_t i = 0; i < in.items.size(); ++i) sameShape(in.items[i], out.items[i]);
      break;
    case JsonValue::Kind::Object:
      for (const auto& [name, v] : out.members) {
        const JsonValue* src = member(in, name);
        check(src != nullptr);
        if (v.isString() && v.text == "****" && varnox::gateway::sensitiveKey(name)) continue;
        sameShape(*src, v);
      }
      for (const auto& [name, v] : in.members) check(member(out, name) != nullptr);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto masked = varnox::gateway::maskJSONBody(body);
  if (!masked) return 0;
  auto in = varnox::gateway::ParseJsonDocument(body);
  auto out = varnox::gateway::ParseJsonDocument(*masked);
  check(in.has_value() && out.has_value());
  sameShape(*in, *out);
  check(varnox::gateway::EncodeJson(*out) == *masked);
  return 0;
}
