// Maintenance of a project's data key (DEK): rotation rewraps the unchanged key (fresh
// dek.env, fresh dek.seal), rekey replaces the key and re-encrypts every content object, the
// manifest and the Merkle files under it, heal rewrites a lost dek.env from dek.seal. The
// `keys rotate|rekey|heal-dek` commands call them; DEKWrapState lives in dek_access.h.
//
// Rekey builds the re-encrypted project in a staging folder beside the live one and swaps
// the two folders in one step, so that a rekey stopped at any point leaves a project that
// opens under either its old or its new key, never a mixture.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Under the project lock: rewraps the DEK, records "dek-rotate", then makes an automatic
// backup, whose error is the result (the rotation stays).
Status RotateDEK(const Paths& paths, std::string_view project);

// Under the project lock and only without a session: backup first, then a new DEK for
// every object, manifest, Merkle file, dek.env and dek.seal. Returns the number of objects
// re-encrypted (also alongside a failure, through *count when given).
Result<int> RekeyDEK(const Paths& paths, std::string_view project, int* count = nullptr);

// Under the project lock: writes dek.env from dek.seal when dek.env is missing.
Status HealDEK(const Paths& paths, std::string_view project);

}  // namespace varnox::vault
