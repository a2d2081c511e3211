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
Result<SecretBytes> RecoverDEKFromLegacySeal(const std::string& root, std::string_view passphrase, std::string* how);

}  // namespace varnox::vault
