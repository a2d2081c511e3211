// Project ingest (`lock <src> <project>`): seals every scanned file of a source folder into
// a new project of the store, writes its manifest, Merkle files and meta.json, verifies the
// result, then takes out of the source exactly the files it stored, leaving the mount marker
// and the guard page. The command line calls Lock and prints the returned Meta.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/warnings.h"
#include "vault/home/paths.h"
#include "vault/store/meta.h"

namespace varnox::vault {

// Files above this size are refused before anything is written (each file is held whole
// in memory while it is sealed).
inline constexpr int64_t kMaxIngestFileSize = int64_t(1) << 30;

// What the lock met and went on past (entries left in the source, a failed automatic backup)
// is added to warnings.
Result<Meta> Lock(const Paths& paths, std::string_view source, std::string_view project, Warnings* warnings = nullptr);

// {"format": "vxpack2", "project_id": project}.
Json MountMarkerJson(std::string_view project);

}  // namespace varnox::vault
