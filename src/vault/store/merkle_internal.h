// Merkle roots of a project: each module's root over its files' SM3 digests, and the
// project root (the vault hash) over the module roots. Written beside the manifest by ingest,
// settle and rekey; recomputed by verify; the workspace hash manifest uses MerkleRoot too.
// Roots cover contents only: paths, sizes and modes live in the manifest.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "vault/store/manifest_internal.h"

namespace varnox::vault {

// modules/<module>.merkle.json
struct ModuleMerkle {
  std::string Module;
  std::map<std::string, std::string> Files;  // relative path -> hex SM3
  std::string Root;
};

// project.merkle
struct ProjectMerkle {
  std::map<std::string, std::string> Modules;  // module -> hex module root
  std::string Root;                            // the vault hash
};

// Root over hex leaves, in any order: sorted, paired (a lone last node with itself) and
// hashed over the decoded bytes until one node is left; no leaves give SM3 of "".
std::string MerkleRoot(std::vector<std::string> leaves);

// Each module's root over the SM3 of its files in the manifest, the modules on the worker
// pool.
std::map<std::string, std::string> moduleRootsOf(const Manifest& man);

// SM3 over, for each module in byte order, name || 0x00 || decoded root.
std::string projectRoot(const std::map<std::string, std::string>& moduleRoots);

// Writes modules/<module>.merkle.json for every module of the manifest (a failed write is
// returned), then project.merkle.enc and project.merkle (best effort), into dir.
Result<ProjectMerkle> saveMerklesAt(const std::string& dir, std::string_view project, const Manifest& man,
                                    const SecretBytes& dek);
Result<ProjectMerkle> saveMerkles(const Paths& paths, std::string_view project, const Manifest& man,
                                  const SecretBytes& dek);

Json ModuleMerkleJson(const ModuleMerkle& m);
Json ProjectMerkleJson(const ProjectMerkle& m);
Result<ModuleMerkle> ParseModuleMerkle(std::string_view text);

// Logical name of project.merkle.enc.
inline constexpr std::string_view kProjectMerkleLabel = "project-merkle";

}  // namespace varnox::vault
