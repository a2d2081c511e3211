// The master key: 32 random bytes, the root of the key hierarchy, kept wrapped in master.vxk
// (a KeyEnvelope) under a key-encryption key that is either random and kept in the login
// keychain (kind 0) or derived from the passphrase (kind 1). Every operation that needs a
// project data key opens the master key here and zeroes it when done.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

inline constexpr uint32_t kMasterIters = 210000;
inline constexpr size_t kMasterSaltLen = 16;
inline constexpr uint8_t kKindKeychainKEK = 0;
inline constexpr uint8_t kKindPassphrase = 1;

// Draws n random bytes; a failed draw fails (nothing is derived from an empty salt or key).
Result<SecretBytes> drawRandom(size_t n);

}  // namespace varnox::vault
