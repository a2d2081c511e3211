// Byte-string encodings: standard base64 (padded), unpadded base64url, lowercase hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnox {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);                 // no padding
std::optional<std::string> Base64URLDecode(std::string_view text);  // padding not accepted
std::string HexEncode(std::string_view data);                       // lowercase
std::optional<std::string> HexDecode(std::string_view text);        // either case, even length

}  // namespace varnox
