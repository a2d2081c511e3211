// Quarantine of a whole workspace: plaintext with no valid session behind it (left by a
// crash, an interrupted work start, or an expired session that could not be settled) is
// sealed file by file into a batch under quarantine/ and only then removed. Work start
// calls it for a stale workspace, the start-up reaper for orphan and interrupted ones.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Reasons the vault quarantines a workspace with.
inline constexpr std::string_view kReasonWorkStartStale = "work-start-stale";
inline constexpr std::string_view kReasonTTLMaterializing = "ttl-materializing";
inline constexpr std::string_view kReasonTTLSettleFailed = "ttl-settle-failed";
inline constexpr std::string_view kReasonOrphanPlain = "orphan-plain";

// Seals every regular file of Plain/<project> into the batch folder
// Quarantine/<reason>-<project>-<UTC yyyymmdd-hhmmss.mmm> and removes the workspace folders
// left empty. Returns the batch folder, or "" when there is no workspace. A workspace that is
// a symbolic link is refused before anything is made. When some files could not be sealed
// the error counts and names them, and *batch_out (when given) still receives the batch.
Result<std::string> quarantinePlainDir(const Paths& paths, std::string_view project, std::string_view reason,
                                       std::string* batch_out = nullptr);

// Seals the regular files below dir (links not followed) for which skip(rel) is false into a
// batch folder made as above, recording each as origRoot/<rel>; the batch is made only when a
// file is sealed. *sealed counts the sealed files and *batch_out (when given) receives the
// batch or "". Failures are audited and counted in the error as above; those files stay.
Status quarantineTreeFiles(const Paths& paths, const std::string& dir, const std::string& origRoot,
                           std::string_view project, std::string_view reason,
                           const std::function<bool(const std::string& rel)>& skip, int* sealed,
                           std::string* batch_out = nullptr);

}  // namespace varnox::vault
