// Pieces shared by the gateway's own files (byte helpers of the parsers, audit texts);
// internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::gateway {

// A text from a request or the configuration as audit records carry it (masked).
std::string maskText(std::string_view s);
// A URL path as audit records carry it: masked, cut to its first 200 bytes.
std::string auditPathText(std::string_view path);
// Loads the user's mask patterns and switch.
Status loadMasks();

}  // namespace varnox::gateway

namespace varnox::gateway::internal {

// The value of one hexadecimal digit (either case), or -1.
inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace varnox::gateway::internal
