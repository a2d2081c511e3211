// Media types of Content-Type values ("text/plain; charset=utf-8", multipart boundaries in
// quotes): the type lower-cased, parameters with lower-cased names and unquoted values.
// Used by the request masker, the image guard and the model-field rewrite.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnox::gateway {

struct MediaType {
  std::string type;                           // "multipart/form-data", lower case
  std::map<std::string, std::string> params;  // names lower case
};

// None for a value that does not parse: an empty or bad type, a parameter without "=", a bad
// token or quoted string, a repeated parameter name.
std::optional<MediaType> ParseMediaType(std::string_view value);

}  // namespace varnox::gateway
