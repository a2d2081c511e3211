// The project record vault/<project>/meta.json: format, source folder, times, counts,
// secret paths, modules, content hashes, vault hash and key id. Plain JSON (two-space
// indent), written by ingest, settle and rekey; read by verify, status, listing, the agent
// runtime and containment (content hashes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct Meta {
  std::string Format = "vxpack2";
  std::string ID;
  std::string SourceDir;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  int64_t FileCount = 0;
  int64_t BytesPlain = 0;
  std::vector<std::string> SecretPaths;  // "secret_paths", left out when empty
  std::vector<std::string> Modules;
  std::map<std::string, std::string> ContentHash;  // "content_hashes"
  std::string VaultHash;
  std::string KeyID;
  int64_t KeyVersion = 0;
};

Json MetaJson(const Meta& m);
// The record as written here (every field at most once, of its type or null, no other
// field) is read straight into its fields by readMetaQuick; any other text goes through the
// JSON tree (parseMetaTree), whose result and error decide. Both give the same record for
// every text the quick reader takes.
Result<Meta> ParseMeta(std::string_view text);
bool readMetaQuick(std::string_view text, Meta& m, bool keepHashes = true);
// The record with ContentHash left empty, for readers that show its other fields: the
// hashes are checked as ParseMeta checks them but not kept. Fails exactly when ParseMeta
// fails, with its error.
Result<Meta> ParseMetaWithoutHashes(std::string_view text);
Result<Meta> parseMetaTree(std::string_view text);

// Reads and decodes vault/<project>/meta.json; read and decode errors unchanged.
Result<Meta> loadMeta(const Paths& paths, std::string_view project);

// Writes meta to vault/<project>/meta.json (atomic, 0600) for the project the caller
// validated; a record whose id names another project is refused, so a tampered id can
// never redirect the write.
Status saveMeta(const Paths& paths, std::string_view project, const Meta& m);

}  // namespace varnox::vault
