// Small file-system helpers shared inside the vault package: operating-system errors in the
// "op path: reason" form that the vault passes up unchanged, directory creation with
// missing parents, sorted folder listings, removal of whole trees and the stat tests the
// store asks again and again.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::vault::osfs {

// "op path: reason" for the errno value err.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with mode (subject to the umask); an existing
// directory is success, an existing non-directory fails with "mkdir path: Not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

// The entry names of dir ("." and ".." aside) in ascending byte order; a failure to open
// it is "open dir: reason", its errno in errno_out when given.
Result<std::vector<std::string>> ListSorted(const std::string& dir, int* errno_out = nullptr);

// ListSorted with nothing for a folder that cannot be listed.
std::vector<std::string> SortedNames(const std::string& dir);

// SortedNames of a folder that is opened without following a link: one replaced by a link
// since it was looked at lists nothing.
std::vector<std::string> SortedNamesNoFollow(const std::string& dir);

// path is a folder itself (a link to one is not).
bool IsRealDir(const std::string& path);

// path, links followed, is a folder.
bool IsDir(const std::string& path);

// Removes path and everything below it; a link is removed itself, never followed. A failure
// is "unlinkat path: reason".
Status RemoveTree(const std::string& path);

// RemoveTree with its failure dropped: the caller looks at what is left, or lets it stay.
void RemoveAll(const std::string& path);

// Syncs the folder's entries (renames into it) to disk; best effort.
void SyncDir(const std::string& dir);

}  // namespace varnox::vault::osfs
