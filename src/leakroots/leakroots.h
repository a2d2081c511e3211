// Leak roots: the folders where plaintext copies of stored files tend to end up (Downloads,
// Desktop, Documents and the user's own list in sweep-roots.txt of the home root), whether
// the process may read them, and the external volumes that are mounted. The copy sweeps of
// settle and `sweep`, the mount sweep, the quarantine restore warning, the `guard` command
// and the upload doctor take their roots from here. Nothing here changes a file; every call
// recomputes its answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::leakroots {

// The probe of one root. Printed as JSON its keys are the field names.
struct Access {
  std::string Root;
  bool OK = false;      // readable, or does not exist
  bool Denied = false;  // the system refused access (Full Disk Access missing)
  std::string Reason;
};

// Defaults first, then the extra roots in file order, without exclusions and duplicates
// (compared with links resolved, kept in written form). Empty without a home directory.
std::vector<std::string> Roots();

// One Access per root, in order.
std::vector<Access> Probe(const std::vector<std::string>& roots);

// Mount points of writable volumes on other disks than the start-up disk, sorted.
std::vector<std::string> ExternalVolumes();

// The errno value means the system refused access.
bool isDenied(int err);

// The whole-disk device of the volume holding path.
std::optional<std::string> diskOf(const std::string& path);
// The volume holding path is mounted read-only (true when that cannot be told).
bool readOnly(const std::string& path);

}  // namespace varnox::leakroots
