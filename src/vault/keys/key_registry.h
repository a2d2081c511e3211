// The key registry keystore/keys.json: one record per key of the vault (master key, seal
// key pair, each project's data key, the gateway's machine token) with version, creation
// time, rotatability, revocation and a note. Every key loader consults it for revocation;
// the `keys` command lists and revokes through it; ingest, release, purge, the data-key
// operations and the seal record what they did. Writers hold the registry lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct KeyMeta {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Project;  // omitted when empty
  int64_t Version = 0;
  TimePoint CreatedAt{};
  bool Revoked = false;  // omitted when false
  bool Rotatable = false;
  std::string Note;  // omitted when empty

  bool operator==(const KeyMeta&) const = default;
};

// Under the registry lock: replaces the first record with the same ID, or appends it.
Status UpsertKey(const Paths& paths, const KeyMeta& rec);

// Marks the key revoked ("vault: 无密钥 %s" when unknown) and audits "key-revoke".
Status RevokeKey(const Paths& paths, std::string_view id);

// RegisterAllKeys, then readKeys.
Result<std::vector<KeyMeta>> ListKeys(const Paths& paths);

}  // namespace varnox::vault
