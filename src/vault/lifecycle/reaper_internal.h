// The parts of reaper.h that only the vault package itself calls.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "vault/home/paths.h"
#include "vault/lifecycle/reaper.h"

namespace varnox::vault {

// Staging folders of vault/.staging modified 24 hours or more before now; a folder that
// still holds a commit journal is kept (it is the only copy of that commit).
std::vector<std::string> reapStaleStaging(const Paths& paths, TimePoint now);

// Finishes journaled settle commits whose project lock is free.
std::vector<std::string> resumeInterruptedCommits(const Paths& paths);

// Removes run/tmp/trash-<project>-<stamp> folders that an interrupted settle left (their
// content was committed before the move) for projects whose lock is free.
std::vector<std::string> reapSettleLeftovers(const Paths& paths);

}  // namespace varnox::vault
