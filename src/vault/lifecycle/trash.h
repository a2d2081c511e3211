// The trash of the store: a project is soft-deleted by moving its whole folder to
// vault/.trash/<project>-<UTC yyyymmdd-hhmmss> with a .trash-meta.json record beside its files,
// restored from its newest copy, and purged for good (live, or its oldest trashed copy) only
// against a typed confirmation. The command line calls these for rm, restore, purge and
// trash; the start-up reaper calls purgeExpiredTrash; the upload doctor reads TrashMeta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/warnings.h"
#include "vault/home/paths.h"
#include "vault/store/meta.h"

namespace varnox::vault {

inline constexpr std::string_view kTrashMetaName = ".trash-meta.json";
inline constexpr int64_t kTrashKeepDays = 7;

// One entry of the trash folder, in the order of the listing (names ascending).
struct TrashEntry {
  std::string Dir;                   // the entry's folder name
  std::optional<Json> Meta;          // its .trash-meta.json, when it reads and parses as an object
  std::optional<TimePoint> ModTime;  // the folder's modification time, when it can be read
};

// Moves vault/<project> into the trash under the project lock and returns the entry path.
// Refused during an active session. Plaintext left in the workspace without a live session
// is sealed into quarantine, never deleted; when that fails, the plaintext stays and a warning
// says where.
Result<std::string> SoftDelete(const Paths& paths, std::string_view project, Warnings* warnings = nullptr);

// Brings the newest trashed copy back to vault/<project>; returns the entry it came from.
Result<std::string> Restore(const Paths& paths, std::string_view project);

// Deletes the live project (session state none, verified unless force) or else the oldest
// trashed copy, with every key record of the project. confirm must be "DELETE-<project>"
// or "YES <project>". Returns the path removed.
Result<std::string> Purge(const Paths& paths, std::string_view project, std::string_view confirm, bool force);

// The entries of vault/.trash in name order (a missing folder gives none).
Result<std::vector<TrashEntry>> ListTrash(const Paths& paths);

}  // namespace varnox::vault
