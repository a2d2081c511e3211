// The parts of dek_access.h that only the vault package itself calls.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/keys/dek_access.h"

namespace varnox::vault {

// Refused while dek-<project> is revoked; dek.env under the master key, else dek.seal.
Result<SecretBytes> loadDEK(const Paths& paths, std::string_view project, const SecretBytes& master);
Result<SecretBytes> loadDEKFromSeal(const Paths& paths, std::string_view project);
// loadDEK under the master key of the home, which is wiped as soon as the DEK is out.
Result<SecretBytes> loadDEKThroughMaster(const Paths& paths, std::string_view project);
// Wraps the DEK under the master key (kind 0, 210000, fresh salt) into dek.env.
Status saveDEK(const Paths& paths, std::string_view project, const SecretBytes& dek, const SecretBytes& master);

Status requireReadPassphrase(const Paths& paths);
Status requireInitialized(const Paths& paths);
bool masterPresent(const Paths& paths);

}  // namespace varnox::vault
