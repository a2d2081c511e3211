// Verification and listing of stored projects. Verify proves a project whole (every
// object opens and hashes to its entry, the roots give the recorded vault hash, the file
// count agrees, a seal signature when present is valid); ingest runs it as its self-check,
// settle, rekey, trash and export call it, and `verify` offers it. List names the stored
// projects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/store/meta.h"

namespace varnox::vault {

// true only with no error. Loads the DEK through loadDEKForSettle.
Result<bool> Verify(const Paths& paths, std::string_view project);
// One module against modules/<module>.merkle.json; needs the master key.
Result<bool> VerifyModule(const Paths& paths, std::string_view project, std::string_view module);

// Sorted names of the vault's project directories (real directories holding meta.json).
Result<std::vector<std::string>> List(const Paths& paths);

}  // namespace varnox::vault
