// The quarantine folder's containers as the `quarantine` command sees them: listing,
// restoring one into a folder the user names, sealing the plaintext that older versions left
// there, and telling whether a path lies in a leak root (a restored file there would be swept
// again).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/home/paths.h"
#include "vault/session/quarantine_container.h"

namespace varnox::vault {

// Every container under the quarantine folder that opens, newest first. Links are never
// followed.
Result<std::vector<QEntry>> ListQuarantine(const Paths& paths);

// Decrypts the newest container whose id begins with id into dest/<base name of orig_path>
// (created 0600, never over anything that exists, a dangling link included). Audits
// "quarantine-restore"; the container stays.
Result<std::string> RestoreQuarantine(const Paths& paths, const std::string& id, const std::string& dest, QHeader& hdr);

struct Migration {
  int Sealed = 0;
  std::vector<std::string> Items;  // without apply: the legacy files; with apply: the failures
};
// Finds plaintext in the quarantine folder (not ".vxq", not ".tmp", not hidden) and, with
// apply, seals each file in its own folder, then removes the folders left empty.
Result<Migration> MigrateQuarantine(const Paths& paths, bool apply);

// The absolute path a legacy "plain-copies-*/<abs path>" layout encodes, or "".
std::string legacyOrigPath(const Paths& paths, const std::string& path);

// path (made absolute, links not resolved) is a leak root or lies below one.
bool IsLeakRootPath(const std::string& path);

// Pre-order walk of dir at every depth, names in byte order, links never followed; visit
// gets each entry's path and lstat. Errors are passed over.
void walkNoFollow(const std::string& dir, const std::function<void(const std::string&, const struct stat&)>& visit);

}  // namespace varnox::vault
