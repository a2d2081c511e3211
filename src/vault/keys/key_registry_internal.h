// The parts of key_registry.h that only the vault package itself calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"
#include "vault/keys/key_registry.h"

namespace varnox::vault {

Json KeyMetaJson(const KeyMeta& k);
Result<KeyMeta> KeyMetaFromJson(const Json& j);

// The registry without the lock; a missing file is an empty registry, any other failure to
// read or decode it an error that names the file.
Result<std::vector<KeyMeta>> readKeys(const Paths& paths);
// Writes the list (keystore created 0700; keys.json 0600, atomic, two-space indent).
Status saveKeys(const Paths& paths, const std::vector<KeyMeta>& keys);

// Under the registry lock: appends only when no record has the ID.
Status ensureKey(const Paths& paths, const KeyMeta& rec);

// The Revoked flag of the first record with the ID; false when none or unreadable.
bool KeyIsRevoked(const Paths& paths, std::string_view id);
// What every key loader asks before it uses a key: revokedKeyErr when the first record with
// the ID is revoked, the registry's error when keys.json exists but cannot be read or
// decoded (never taken as empty), else nothing. No record means usable.
Status requireKeyUsable(const Paths& paths, std::string_view id);
// "vault: 密钥 %s 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成".
Error revokedKeyErr(std::string_view id);

// Drops every record of the project (release, purge).
Status DeleteKeysForProject(const Paths& paths, std::string_view project);

// Adds the records of keys that exist on disk and are missing, then prunes data-key
// records whose project has neither wrapped form left.
void RegisterAllKeys(const Paths& paths);

// Registry ids and notes shared with the other key operations.
inline constexpr std::string_view kMasterKeyID = "master-1";
inline constexpr std::string_view kSealKeyID = "seal-1";
inline constexpr std::string_view kGatewayTokenKeyID = "gateway-token";
std::string dekKeyID(std::string_view project);  // "dek-" + project

}  // namespace varnox::vault
