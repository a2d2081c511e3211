// The commit step of settle: a project's new manifest, Merkle files, meta.json and any content
// objects that must be sealed again under new names are built and verified in a staging
// folder vault/.staging/<project>-<UTC stamp ms>, a copy of the live records is kept in
// memory, and only then are the staged files moved over the live ones; the live project is
// verified once more and rolled back from the copy when that fails.
//
// Before the first live file changes, a journal (.commit) is written into the staging
// folder. A process killed after that point leaves the journal behind, and the next holder
// of the project lock (the start-up reaper, work start, settle) finishes the move, so the
// live records are never left half old and half new. A staging folder without a journal
// never changed anything live. Format notes: store/STORE_FORMATS.md ("Settle staging").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {

inline constexpr std::string_view kCommitJournal = ".commit";

// vault/.staging
std::string stagingRoot(const Paths& paths);

// Commits next (sorted by path, not empty) as the project's records; meta is the record
// settle loaded, old the manifest it replaces. Returns the new vault hash. The caller holds
// the project lock; content objects of new content are already in the live store.
Result<std::string> commitSettle(const Paths& paths, std::string_view project, const SecretBytes& dek,
                                 const Manifest& next, const Manifest& old, const Meta& meta);

// Opens the staged manifest and checks it against wantCount and merkle, every entry's
// content (staged object first, else the live one) against its SM3.
Status verifyStaged(const Paths& paths, std::string_view project, const std::string& stagingDir, const SecretBytes& key,
                    const ProjectMerkle& merkle, int64_t wantCount);

// Path -> bytes of the live records: manifest.enc, project.merkle, project.merkle.enc,
// meta.json, vault.sig and every file of modules/. Missing files are left out.
using ProjectSnapshot = std::map<std::string, std::string>;
Result<ProjectSnapshot> snapshotProjectFiles(const Paths& paths, std::string_view project);
// Writes every file back (folders 0700, files 0600, atomic); the first error ends it.
Status restoreProjectFiles(const ProjectSnapshot& snapshot);

// Finishes the journaled commits of project; the caller holds its lock. Returns the staging
// folders finished; a commit that cannot be finished stays for the next try.
Result<std::vector<std::string>> resumeCommitsUnderLock(const Paths& paths, std::string_view project);

// The project a staging folder name "<project>-<yyyymmdd-hhmmss.mmm>" belongs to, or "".
std::string stagingProject(std::string_view name);

// Whether a staging folder holds a commit journal.
bool stagingHasJournal(const std::string& dir);

}  // namespace varnox::vault
