// The outbound masking of a model request: the body by its content type (JSON, forms,
// multipart, text), header values and the raw query, in forms that survive percent-encoding.
// Every piece of text ends up in MaskValueOnly; this decides which pieces are text, which
// member names hide a credential outright and how the pieces are put back together. The
// model request road calls sanitizeBody (a failure refuses the request with 415) and the
// upstream request builder maskHeaderValue and maskRawQuery.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/json_value.h"

namespace varnox::gateway {

// Largest part content that a multipart body may carry (8 MiB).
inline constexpr size_t kMaxMultipartPart = 8 << 20;

struct SanitizedBody {
  std::string body;
  std::string contentType;  // empty unless the body was rebuilt as multipart
};

// With doc (a parse of this body shared with the road's other steps), a JSON body is masked
// from that parse instead of being read again.
Result<SanitizedBody> sanitizeBody(std::string_view contentType, std::string_view body, SharedDocument* doc = nullptr);

// After trimming white space the body begins with "{" or "[".
bool looksJSON(std::string_view body);
Result<std::string> maskJSONBody(std::string_view body, SharedDocument* doc = nullptr);
void maskJSONValue(JsonValue& v);
// The value of a member, field or form name is replaced whole.
bool sensitiveKey(std::string_view name);
std::string maskFormBody(std::string_view body);
Result<SanitizedBody> maskMultipartBody(std::string_view contentType, std::string_view body);
// Never holds a control byte other than a tab: a decoded line break goes out as %0D%0A.
std::string maskHeaderValue(std::string_view value);
// Always a well-formed query: no blanks or control bytes.
std::string maskRawQuery(std::string_view rawQuery);

}  // namespace varnox::gateway
