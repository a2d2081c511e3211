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

// Root/master.vxk and the legacy plain KEK Root/.kek.
std::string masterPath(const Paths& paths);
std::string legacyKEKPath(const Paths& paths);

// Opens the master key with what the process has: the passphrase, then the keychain KEK,
// then the legacy .kek. Refused while master-1 is revoked.
Result<SecretBytes> loadMaster(const Paths& paths);
// Opens it with a KEK derived from passphrase; an empty passphrase means loadMaster.
Result<SecretBytes> loadMasterWithProvider(const Paths& paths, std::string_view passphrase);
// The keychain KEK, else the legacy .kek.
Result<SecretBytes> loadKEK(const Paths& paths, std::string_view master_file);

// "master-kek-" + first 8 bytes of SM3(Root exactly as given), hex.
std::string kcAccount(const Paths& paths);
Status keychainSetKEK(const Paths& paths, const SecretBytes& kek);
Status keychainDeleteKEK(const Paths& paths);

// Draws n random bytes; a failed draw fails (nothing is derived from an empty salt or key).
Result<SecretBytes> drawRandom(size_t n);
// Test hook: every later drawRandom fails after `after` more successful draws (negative: off).
void FailRandomDrawsForTest(int after);

}  // namespace varnox::vault
