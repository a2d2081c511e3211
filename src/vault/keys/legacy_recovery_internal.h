// The parts of legacy_recovery.h that only the vault package itself calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/keys/legacy_recovery.h"

namespace varnox::vault {

// The private key inside a VXKEY2 file.
Result<SecretBytes> UnwrapVXKEY2(std::string_view file, const SecretBytes& kek);

SecretBytes KEKFromPass(std::string_view passphrase, int64_t iterations, std::string_view salt);
SecretBytes KEKFromPassCompat(std::string_view passphrase, int64_t iterations, std::string_view salt);
// How long a read of an older keychain item may wait (for the user to allow the access).
inline constexpr std::chrono::milliseconds kLegacyItemLimit = std::chrono::minutes(2);

// From (varnox.master, varnox), then (varnox, master-kek), read from the login keychain.
Result<SecretBytes> KEKFromKeychainMaster();

Result<SecretBytes> tryAllDEK(const std::string& root, const SecretBytes& priv, const std::string& label,
                              std::string* how);

// Writes a VXKEY2 file (test fixtures; the system itself never writes this format).
Result<std::string> WrapVXKEY2(std::string_view private_key, const SecretBytes& kek, uint8_t kind, uint32_t iterations,
                               std::string_view salt);

}  // namespace varnox::vault
