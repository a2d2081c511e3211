// The quarantine clean-up: every file in the quarantine folder is judged, and only content the
// vault still stores (duplicate) or a file with other content whose name a stored file bears,
// quarantined before the vault was last updated (behind), may be deleted. Planning changes
// nothing; applying deletes the eligible entries it is given. Caller: `quarantine gc`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct GCEntry {
  std::string Path;
  std::string Batch;  // base name of the folder holding it
  double AgeDays = 0;
  std::string SM3;
  std::string Verdict;
  std::string Reason;
  bool Eligible = false;
  std::string OrigPath;  // of a container that opened
};

// The UTC time a "plain-copies-<yyyymmdd-hhmmss[.mmm]>" folder name carries.
std::optional<TimePoint> quarantineBatchTime(const std::string& dir);

// The verdict on every file below the quarantine folder, sorted by path. Never fails.
Result<std::vector<GCEntry>> QuarantineGCPlan(const Paths& paths, double minAgeDays);
Result<std::vector<GCEntry>> QuarantineGCPlanAt(const Paths& paths, double minAgeDays, TimePoint now);

// Deletes the eligible entries in order (audit "quarantine-gc" each), then the batch folders
// left empty; stops at the first failed deletion.
Result<int> QuarantineGCApply(const Paths& paths, const std::vector<GCEntry>& plan);

}  // namespace varnox::vault
