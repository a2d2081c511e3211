// Takeover of an agent's real configuration files: Apply points every managed file at the
// gateway (the first takeover of a file keeps its old bytes, sealed, in a one-time backup
// slot, or an absence marker), Revert restores from the slots, Status reports. State lives
// only on disk; no locks (the atomic write keeps each file whole).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agentconf/agentconf.h"
#include "base/json.h"

namespace varnox::agentconf {

// The 19 bytes of an absence marker: the file did not exist before the first takeover.
inline constexpr std::string_view kAbsentMarker = "原文件不存在\n";
inline constexpr std::string_view kAbsentSuffix = ".absent";

struct ApplyResult {
  std::string Agent;
  std::string Path;
  std::string Backup;
  std::vector<std::string> Backups;
  bool Changed = false;
  std::string Message;
};

// JSON keys: adapter, path, kind, managed, backup_exists, config_absent.
struct Status {
  std::string Adapter;
  std::string Path;
  std::string Kind;
  bool Managed = false;
  bool Backup = false;
  bool Absent = false;

  Json ToJson() const;
};

class Manager {
 public:
  std::string Home;        // whose files are taken over
  std::string BackupRoot;  // empty: no backups
  std::string AuditPath;   // empty: no audit

  Result<ApplyResult> Apply(const std::string& baseURL, const std::string& token, const std::string& model,
                            const Adapter& a) const;
  Result<ApplyResult> Revert(const Adapter& a) const;
  // Never fails.
  Result<agentconf::Status> Status(const Adapter& a) const;

  // The backup slot of a managed file, or empty without BackupRoot or relPath.
  std::string backupPathFor(const std::string& relPath, const Adapter& a) const;

 private:
  struct FileOutcome {
    bool written = false;
    std::string slot;
  };
  Result<FileOutcome> applyFile(const std::string& relPath, const Writer& write, const Target& target,
                                const Adapter& a) const;
  void audit(const std::string& event, Json fields) const;
};

}  // namespace varnox::agentconf
