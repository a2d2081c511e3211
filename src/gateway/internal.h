// Pieces shared by the gateway's own files (audit texts); internal to the package.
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
