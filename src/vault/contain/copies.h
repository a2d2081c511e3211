// Plaintext copies of stored files: a file outside the vault whose content equals a stored
// file of some project. The content index is built from every project's meta.json; single
// paths are judged against it, trees searched with the copy scan, and found copies (or files a
// caller lists) sealed into quarantine batches. Callers: settle's copy sweep, the `sweep`,
// `guard` and `gate reclaim` commands, the mount sweep and the quarantine clean-up.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "leakscan/leakscan.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// The holder of one content hash.
struct sumRef {
  std::string project;
  std::string path;
};

// Lowercase hex SM3 of stored plaintext -> its first holder (projects in name order). The SM3
// of empty content is never entered: an empty file is no copy.
using ContentIndex = std::map<std::string, sumRef>;
ContentIndex contentSums(const Paths& paths);

struct CopyHit {
  std::string Project;
  std::string Path;
  std::string Match;  // the stored relative path, or "content-hash"
};
Json CopyHitJson(const CopyHit& h);

struct CopyVerdict {
  std::string Path;
  bool IsCopy = false;
  std::string Project;
  std::string RelPath;
  std::string SM3;
  std::string Reason;  // empty for a copy
};
Json CopyVerdictJson(const CopyVerdict& v);

// What became of one file handed to a seal.
struct SealOutcome {
  std::string Path;
  bool Sealed = false;
  std::string Err;  // the seal's error text when not sealed
};

// Judges one path: a regular file (links followed) of at most 256 MiB, read without blocking
// and within 2 seconds, whose content hash is in the index.
CopyVerdict IsVaultCopy(const Paths& paths, const std::string& path);

// The folder that holds path lies in the home root or a workspace (compared with links
// resolved): such files are never swept or reclaimed.
bool inHomeRoot(const Paths& paths, const std::string& path);

struct CopyReclaim {
  std::vector<CopyVerdict> Verdicts;  // input order
  std::string Batch;                  // empty when no path was a copy
  std::vector<SealOutcome> Outcomes;  // one per copy, in order
};
// Judges every path and seals the copies into one batch. A path in the home root or a
// workspace is never a copy here ("库内/会话工作区，不回收").
Result<CopyReclaim> ReclaimIfCopy(const Paths& paths, const std::vector<std::string>& list);

struct CopySearch {
  std::vector<CopyHit> Copies;  // sorted by Path
  std::vector<leakscan::Hit> Hits;
  int FilesVisited = 0;
  int DeepWalks = 0;
  int Queued = 0;
  bool Truncated = false;
};
// Searches the roots for copies of any stored file; the home root is never entered.
CopySearch FindCopiesStats(const Paths& paths, const std::vector<std::string>& roots);

struct CopySeal {
  std::string Batch;
  int Sealed = 0;
  std::vector<SealOutcome> Outcomes;  // one per hit, in order
};
// Seals the hits into the batch plain-copies-<UTC seconds>; a file that cannot be sealed
// stays where it is and is audited "quarantine-seal-failed".
Result<CopySeal> QuarantineCopyHits(const Paths& paths, const std::vector<CopyHit>& hits);

struct PathReclaim {
  std::vector<std::string> Sealed;   // absolute paths
  std::vector<std::string> Skipped;  // as written, or "path（error）" for a failed seal
  std::string Batch;                 // also when nothing was sealed (then it was not made)
};
// Seals every listed regular file outside the home root and the workspaces into the batch
// plain-copies-<UTC milliseconds>, whether or not it is stored content.
Result<PathReclaim> ReclaimCopyPaths(const Paths& paths, const std::vector<std::string>& list,
                                     const std::string& project);

// "plain-copies-" + stamp in the quarantine folder.
std::string copyBatchDir(const Paths& paths, const std::string& stamp);

}  // namespace varnox::vault
