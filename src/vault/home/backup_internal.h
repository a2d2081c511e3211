// The parts of backup.h that only the vault package itself calls.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "base/warnings.h"
#include "vault/home/backup.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// The 32-byte backup key ("varnox" / "backup-key"), made once when create is set and none
// exists. A store error other than not-found, or a stored value that is not base64 of 32
// bytes, fails and never leads to a new key.
Result<SecretBytes> BackupKey(const Paths& paths, bool create);

// AutoBackup; a failure is audited ("vault-backup-failed") and added to warnings, and the
// caller goes on.
void autoBackupOrWarn(const Paths& paths, Warnings* warnings);

// Removes run/tmp/backup-* and restore-* working folders (each may hold the whole store
// unsealed) that no live writer holds any more, or that are an hour old or more. One message
// per folder removed; audited "backup-work-reaped". Run by the start-up reaper.
std::vector<std::string> reapBackupWorkDirs(const Paths& paths, TimePoint now);

int backupKeepCount();
bool backupDisabled();
void pruneBackups(const std::string& dir);

}  // namespace varnox::vault
