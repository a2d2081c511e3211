// The mount sweep: the folders that hold a project's exported plaintext (export records and
// folders with a mount marker within four levels of a leak root) are searched for copies of
// the project's stored files after every settle and agent run, and the copies are sealed into
// quarantine. Callers: settle, the agent command and `sweep --mounts`.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vault/contain/copies.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Folders at most this many levels below a leak root are searched for mount markers.
inline constexpr int kMountSearchDepth = 4;

// Depth of path below root (0 for the root itself or a path outside it).
int sweepDepth(const std::string& root, const std::string& path);

// Folders holding a mount marker under the leak roots, then every recorded destination.
std::vector<std::string> MountPoints(const Paths& paths);

struct MountSweep {
  std::vector<CopyHit> Moved;  // the copies sealed
  std::string Batch;
  int Failed = 0;  // copies found that could not be sealed (audited, left in place)
};
// Seals the project's copies found in its export destinations and its marker folders into
// the batch plain-copies-<UTC seconds> (reason "mount-sweep"); also every stored path of the
// project at its exported place, hidden ones included.
Result<MountSweep> SweepMounts(const Paths& paths, const std::string& project);

}  // namespace varnox::vault
