// Which files of a tree belong to a project, to which module each belongs and which count
// as secret. Ingest, settle and the workspace hash manifest all scan with ScanTree so their
// file sets agree; the same two classifications mark every manifest entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::vault {

// The relative paths ("/"-joined) of the regular files below root, sorted by bytes. Links,
// special files, AppleDouble "._*" files, the top-level ".git" and ".varnox*" entries and
// heavy directories (node_modules, build, ...) at any depth are left out. Any walk error
// ends the scan and is returned unchanged; a file name that is not UTF-8 refuses the scan,
// since the store's JSON records could only keep a changed name.
Result<std::vector<std::string>> ScanTree(const std::string& root);

// The first component of rel; "_root" for files at the top of the tree.
std::string ModuleOfPath(std::string_view rel);

// Environment files, key and certificate files, SSH keys and anything under .ssh/ or .aws/.
bool IsSecretPath(std::string_view rel);

// The directory names the scan never enters (exact, case-sensitive).
bool isHeavyDir(std::string_view name);

}  // namespace varnox::vault
