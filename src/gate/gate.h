// The upload doctor: a read-only hygiene report over the home root, for the user and for the
// companion app before anything leaves the machine. Thirteen checks in a fixed order list
// plaintext that outlived its session, broken audit chains, an unsandboxed gateway, leak roots
// the system hides, plaintext copies outside the vault, stray key material, loose permissions,
// weak gateway settings and stale staging and trash. Nothing here writes a file or a setting:
// files are opened without blocking and read only when regular, walks and reads are bounded,
// and the cloud-sync probe (xattr) gets one second.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnox::gate {

// One problem. JSON keys in field order; "fix", "path" and "project" left out when empty.
struct Finding {
  std::string ID;
  std::string Level;  // "high", "mid" or "low"
  std::string Title;
  std::string Detail;
  bool Fixable = false;
  std::string Fix;
  std::string Path;
  std::string Project;
};

struct Report {
  std::vector<Finding> Findings;  // in check order; JSON null when none
  int Total = 0;
};

// The doctor's paths, made from the home root.
struct Paths {
  std::string Root;
  std::string Plain;     // Root/plain
  std::string Backups;   // Root/backups
  std::string AuditDir;  // Root/audit
};

Paths FromRoot(const std::string& root);

// Runs the thirteen checks in order. Never fails and changes nothing.
Report Doctor(const Paths& p);

nlohmann::ordered_json ToJSON(const Finding& f);
nlohmann::ordered_json ToJSON(const Report& r);

// The checks, in the order Doctor runs them.
std::vector<Finding> scanVaultInitialized(const Paths& p);
std::vector<Finding> scanPlaintextResidue(const Paths& p);
std::vector<Finding> scanAuditChains(const Paths& p);
std::vector<Finding> chainFindings(const std::string& name, const std::string& stream);
std::vector<Finding> scanGatewaySandbox(const Paths& p);
std::vector<Finding> scanLeakRootAccess();
std::vector<Finding> scanPlainLeakOutside(const Paths& p);
std::vector<Finding> scanVaultRootStray(const Paths& p);
std::vector<Finding> scanTempResidue(const Paths& p);
std::vector<Finding> scanPlainPerms(const Paths& p);
std::vector<Finding> scanVaultDirPerms(const Paths& p);
std::vector<Finding> scanGatewayHygiene(const Paths& p);
std::vector<Finding> scanManagedFilePerms(const Paths& p);
std::vector<Finding> scanStagingTrash(const Paths& p);

// Lowercase hex SM3 of data.
std::string sm3Hex(std::string_view data);
// Non-directory entries below dir (links not followed), except names beginning ".varnox"
// or "._"; unreadable entries are skipped.
int countBizFiles(const std::string& dir);
// Whether dir lies in an iCloud Drive / file-provider folder; answers are kept in cache.
bool cloudSynced(const std::string& dir, std::map<std::string, bool>& cache);
// Signal 0 can be delivered to pid (false for pid <= 0).
bool processAlive(pid_t pid);
// b equals a or lies inside it (lexically).
bool sameOrAncestor(const std::string& a, const std::string& b);
// A file named master.vxk, seal.key or .pass lies at or under p (links not followed).
bool holdsKeyMaterial(const std::string& p);

}  // namespace varnox::gate
