// The home layout of the vault: the six paths every vault operation takes (Paths), the
// names of the stored files below them, the creation of the top directories and the
// start-up tightening of permissions. The command line resolves DefaultPaths and calls
// TightenExisting before almost every store command; every vault operation, the agent
// runtime and containment build their file names through these path operations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vault {

struct Paths {
  std::string Root;
  std::string Vault;       // Root/vault
  std::string Plain;       // Root/plain
  std::string Control;     // Root/control
  std::string Audit;       // Root/audit
  std::string Quarantine;  // Root/quarantine

  // Pure joins: nothing is checked or created; p is a name ValidateProjectID accepted.
  std::string ProjectDir(std::string_view p) const;
  std::string metaPath(std::string_view p) const;
  std::string dekPath(std::string_view p) const;
  std::string manPath(std::string_view p) const;
  std::string merklePath(std::string_view p) const;
  std::string objPath(std::string_view p, std::string_view module, std::string_view sum) const;
  // Content objects of the older flat layout, read only.
  std::string objPathLegacy(std::string_view p, std::string_view sum) const;
  std::string PlainDir(std::string_view p) const;
  std::string SessionMarker(std::string_view p) const;
  std::string SessionDEKPath(std::string_view p) const;
  std::string TrashDir() const;
  std::string exportsPath() const;
  std::string hashPath(std::string_view p) const;
  std::string keysPath() const;
  std::string sealDir() const;
  std::string sealPriv() const;
  std::string sealPub() const;
  std::string sealPassFile() const;

  // Creates the root and the twelve top directories (0700, parents included) in order; the
  // first creation error is returned unchanged. Then tightens what exists.
  Status Ensure() const;

  // Removes group and other bits from the root, its top directories and the regular files
  // directly in them, only when the root passes safeTightenRoot. Never fails; an entry that
  // cannot be read or changed is left as it is. Nothing deeper is touched.
  void TightenExisting() const;
};

Paths NewPaths(std::string_view root);

// NewPaths of the home root (VARNOX_ROOT, else ~/.varnox). It cannot fail.
Paths DefaultPaths();

// Whether the home root may have its permissions tightened: an existing directory at least
// two levels below "/", owned by this user, neither sticky nor world-writable, and neither
// the user's home directory nor above it. Judged at its resolved location.
bool safeTightenRoot(std::string_view root);

}  // namespace varnox::vault
