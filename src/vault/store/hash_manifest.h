// The workspace hash manifest hashes/<project>.hash.json: the SM3 of every file of an open
// workspace, recorded on demand (`verify-hash --gen`) and compared later to show what an
// agent added, changed, removed or made unreadable. The scan is the store's own ScanTree.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// "verify-hash: 无清单，请先 --gen": no hash manifest was generated for the workspace.
extern const Error ErrNoHashManifest;

struct HashManifest {
  std::string Project;
  std::map<std::string, std::string> Files;  // relative path -> hex SM3
  std::string Root;                          // MerkleRoot of the digests
};

// Hashes the workspace plain/<project> and writes the manifest (atomic, 0600); audits
// "verify-hash-gen". Fails when the workspace does not exist.
Result<HashManifest> GenHashManifest(const Paths& paths, std::string_view project);

struct HashCheck {
  bool skipped = false;               // no workspace
  std::vector<std::string> problems;  // "<path>: hash-mismatch" etc.
};

// Compares the workspace with the recorded manifest ("verify-hash: 无清单，请先 --gen"
// when none was generated).
Result<HashCheck> VerifyHash(const Paths& paths, std::string_view project);

}  // namespace varnox::vault
