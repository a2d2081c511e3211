// Automatic backups: the stored state of the whole home (vault, seal, keystore, master.vxk,
// control) packed with tar into a gzip archive, sealed under the backup key kept in the
// secret store and written as backups/vault-<stamp>.vxbk with an SM3 side file; the newest
// VARNOX_BACKUP_KEEP (default 14) are kept. Made after ingest and settle
// (autoBackupOrWarn), before key rotation, and by `backup now`; OpenBackup unpacks one
// into a folder for `backup restore`, never over the live home.
#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Logical name of every .vxbk.
inline constexpr std::string_view kBackupLabel = "vault-backup";

Status AutoBackup(const Paths& paths);
Status OpenBackup(const Paths& paths, const std::string& file, const std::string& dest);

// The 32-byte backup key ("varnox" / "backup-key"), made once when create is set and none
// exists. A store error other than not-found, or a stored value that is not base64 of 32
// bytes, fails and never leads to a new key.
Result<SecretBytes> BackupKey(const Paths& paths, bool create);

// AutoBackup; a failure is audited ("vault-backup-failed") and warned about on standard
// error, and the caller goes on.
void autoBackupOrWarn(const Paths& paths);

int backupKeepCount();
bool backupDisabled();
void pruneBackups(const std::string& dir);

}  // namespace varnox::vault
