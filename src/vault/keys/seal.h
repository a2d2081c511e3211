// The seal: an SM2 key pair of the vault (seal/seal.key encrypted with the seal pass,
// seal/seal.pub) that gives every project data key a second wrapping (dek.seal) openable
// without the master key, and signs the vault hash of a project after settle (vault.sig).
// Used by initialisation, ingest, data-key loading and rotation, verification, bundle
// signing and the `seal` command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// (exists, error): seal.pub present; absent is (false, no error).
Result<bool> SealStatus(const Paths& paths);
// Makes sure the pair exists (refused while seal-1 is revoked).
Status SealEnsure(const Paths& paths);
// Removes the pair, its pass and every dek.seal; refused while a project has only dek.seal.
Status SealRemove(const Paths& paths);

}  // namespace varnox::vault
