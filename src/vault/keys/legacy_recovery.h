// Read-only recovery for homes of the older layout, whose seal private key sits in
// vault/.seal.key wrapped in the VXKEY2 format under a KEK from a passphrase or from older
// keychain items. Opens that key and uses it to decrypt a project data key from dek.seal.
// Called by `recover legacy`; it writes nothing. Format: LEGACY.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::vault {

inline constexpr std::string_view kVXKEY2Magic{"VXKEY2\0", 7};
inline constexpr uint32_t kLegacyDefaultIters = 210000;

// Fixed labels of the older format (21 bytes each).
inline constexpr std::string_view kLabelLegacyMasterMAC = "varnox-legacy-mac-v02";
inline constexpr std::string_view kLabelLegacyMasterKEK = "varnox-legacy-kek-v02";
static_assert(kLabelLegacyMasterMAC.size() == 21);
static_assert(kLabelLegacyMasterKEK.size() == 21);

// The DEK, with how it was found in *how ("keychain", "passphrase" or
// "passphrase-as-machine", "/" and the project, "(hex)" for a hex dek.seal). On failure *how
// holds the most specific label known.
Result<SecretBytes> RecoverDEKFromLegacySeal(const std::string& root, std::string_view passphrase,
                                             std::string* how);

// The private key inside a VXKEY2 file.
Result<SecretBytes> UnwrapVXKEY2(std::string_view file, const SecretBytes& kek);

SecretBytes KEKFromPass(std::string_view passphrase, int64_t iterations, std::string_view salt);
SecretBytes KEKFromPassCompat(std::string_view passphrase, int64_t iterations, std::string_view salt);
// From (varnox.master, varnox), then (varnox, master-kek), read with the security tool.
Result<SecretBytes> KEKFromKeychainMaster();

Result<SecretBytes> tryAllDEK(const std::string& root, const SecretBytes& priv, const std::string& label,
                              std::string* how);

// Writes a VXKEY2 file (test fixtures; the system itself never writes this format).
Result<std::string> WrapVXKEY2(std::string_view private_key, const SecretBytes& kek, uint8_t kind,
                               uint32_t iterations, std::string_view salt);

}  // namespace varnox::vault
