// Package-internal helpers shared by the crypto sources.
#pragma once

namespace varnox::crypto::internal {

// SM3 and HMAC-SM3 fail only when the library lacks the algorithm: an installation fault no
// caller could handle, and a made-up digest would be far worse than stopping.
[[noreturn]] void LibraryMissing(const char* what);

}  // namespace varnox::crypto::internal
