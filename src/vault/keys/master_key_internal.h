// The parts of master_key.h that only the vault package itself calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/keys/master_key.h"

namespace varnox::vault {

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

}  // namespace varnox::vault
