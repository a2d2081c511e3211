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

}  // namespace varnox::vault
