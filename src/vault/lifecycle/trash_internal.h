// The parts of trash.h that only the vault package itself calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"
#include "vault/lifecycle/trash.h"
#include "vault/store/meta.h"

namespace varnox::vault {

// .trash-meta.json: keys in ascending order, two-space indent, no trailing newline.
struct TrashMeta {
  int64_t KeepDays = kTrashKeepDays;
  Meta OriginalMeta;
  std::string Project;
  std::string SourceDir;
  TimePoint TrashedAt{};
};
Json TrashMetaJson(const TrashMeta& t);

// Whether a trash entry's name is project, "-" and a 15-character UTC stamp; with
// exact_name, a name equal to the project counts too (Restore takes such an entry).
bool trashEntryBelongsTo(std::string_view name, std::string_view project, bool exact_name);

// Removes every trash entry whose trashed_at (else its folder's modification time) plus its
// keep days lies at or before now; returns one message per removal and audits
// "trash-purged". Never fails; takes no lock. Called by the start-up reaper.
std::vector<std::string> purgeExpiredTrash(const Paths& paths, TimePoint now);

}  // namespace varnox::vault
