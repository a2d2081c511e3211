// The parts of ingest.h that only the vault package itself calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"
#include "vault/store/ingest.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {

// Whether the folder the project was locked from has no mount marker of the project yet
// still holds a file at a stored path: what a lock killed before it emptied its source
// leaves. `status <project>` reports it; a second `lock` of that source and name finishes.
bool sourceStillHoldsStoredFiles(const Meta& meta);
// The first half of that test, which needs no content hashes: the record names a source
// folder and the folder has no mount marker of the project.
bool sourceUnmounted(const Meta& meta);

}  // namespace varnox::vault
