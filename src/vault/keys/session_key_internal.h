// Custody of a project's data key for the length of a work session, so that settle can seal
// the workspace back without the master key or the passphrase: a keychain item
// ("varnox" / "session-dek-<project>") on a normal home, else the key file
// plain/.varnox-active-<project>.key. Written by work start; read by settle's key loading,
// StateOf and the manifest's MAC hint; dropped by every operation that ends a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// False when HOME is empty or lies under /tmp or /var/folders: the key file alone is used.
bool useSessionKeychain();

// Stores the key (standard base64): keychain first (then the key file is scrubbed), else the
// key file (atomic, 0600, plain directory 0700).
Status saveSessionDEK(const Paths& paths, std::string_view project, const SecretBytes& key);

// The stored key when one exists and decodes (trimmed, standard base64) to exactly 32 bytes.
std::optional<SecretBytes> loadSessionDEK(const Paths& paths, std::string_view project);

// Overwrites the key file with zeros in place, then removes it; errors ignored.
void scrubSessionDEKFile(const Paths& paths, std::string_view project);

// Deletes the keychain item (when used) and scrubs the key file; errors ignored.
void dropSessionDEK(const Paths& paths, std::string_view project);

}  // namespace varnox::vault
