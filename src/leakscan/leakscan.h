// The copy scan: files under a set of roots whose content equals a stored file, found by a
// shallow pass over every root and deeper walks only below folders where a copy, or a file
// with a stored file's name, was found. Every read goes through safewalk (no link followed,
// no hidden or dependency folder entered, no read waits longer than 2 seconds). The vault's
// copy detection scans by content; the upload doctor by name only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::leakscan {

// What the scan looks for.
struct Target {
  std::string Name;  // base name of the stored file
  std::string Sum;   // lowercase hex SM3 of its content
  std::string Project;
  std::string RelPath;
};

// One copy found.
struct Hit {
  std::string Path;  // as the walk produced it
  std::string Project;
  std::string Match;  // the target's RelPath
  int Depth = 0;      // below the root it was found under
};

struct ScanResult {
  std::vector<Hit> Hits;  // sorted by Path
  int FilesVisited = 0;
  int DeepWalks = 0;
  int Queued = 0;
  bool Truncated = false;  // a folder could not be queued: the candidate limit was reached
};

inline constexpr int kShallow = 4;
inline constexpr int kDeepen = 4;
inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxCandidates = 512;
// Files above the ingest limit (1 GiB) cannot be stored content and are never read.
inline constexpr int64_t kMaxHashBytes = int64_t(1) << 30;

// Parameters below 1 take the defaults above. Never fails. Empty files are never candidates
// and targets with the SM3 of empty content are ignored. No folder of offLimits is entered
// (nor a root inside one), whatever name or link leads there.
ScanResult Scan(const std::vector<Target>& targets, const std::vector<std::string>& roots, int shallow = 0,
                int deepen = 0, int maxDepth = 0, int maxCandidates = 0, bool nameOnly = false,
                const std::vector<std::string>& offLimits = {});

// Lowercase hex SM3 of the regular file at path, hashed while it streams in on safewalk's
// bounded task (2 seconds; the task stops at its next piece once abandoned). Empty files and
// files above kMaxHashBytes give ErrTooLarge; FIFOs and other special files ErrNotRegular.
Result<std::string> HashFile(const std::string& path);

// Depth of path below root (0 for the root itself or a path outside it).
int absDepth(const std::string& root, const std::string& path);

}  // namespace varnox::leakscan
