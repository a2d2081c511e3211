// Content decoding of request bodies: gzip (RFC 1952) and the zlib format of "deflate".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::gateway {

// The body decoded by encoding ("gzip", "x-gzip", "deflate"), at most limit bytes (below 1:
// 8 MiB); "unsupported content-encoding %q", "decoded body too large" or the decoder's error.
Result<std::string> decodeBody(std::string_view encoding, std::string_view body, int64_t limit);

}  // namespace varnox::gateway
