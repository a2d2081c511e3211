// Until the masking rules are in this package, audit texts pass through unchanged.
#include "gateway/internal.h"

namespace varnox::gateway {

std::string maskText(std::string_view s) { return std::string(s); }
Status loadMasks() { return Ok(); }

}  // namespace varnox::gateway
