// The sealed manifest of a project (manifest.enc): the list of stored files with module,
// size, SM3, mode and secret flag. Ingest writes it; settle and rekey rewrite it (settle into
// a staging copy through the At forms); verify, work start, export and read open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct FileEntry {
  std::string Path;    // relative, "/"-joined
  std::string Module;  // ModuleOfPath
  int64_t Size = 0;
  std::string SM3;    // lowercase hex of the plaintext
  uint32_t Mode = 0;  // permission bits at ingest, & 0777
  bool Secret = false;
};

struct Manifest {
  std::vector<FileEntry> Files;  // in writer order (at ingest, the scan order)
};

// Logical name of manifest.enc.
inline constexpr std::string_view kManifestLabel = "manifest";

Json ManifestJson(const Manifest& m);
// The manifest as written here (one "files" array of entries, each field at most once, of
// its type or null, no other field) is read straight into its entries by readManifestQuick;
// any other text goes through the JSON tree (parseManifestTree), whose result and error
// decide. Both give the same entries for every text the quick reader takes.
Result<Manifest> ParseManifest(std::string_view text);
bool readManifestQuick(std::string_view text, Manifest& m);
Result<Manifest> parseManifestTree(std::string_view text);

// Seals the compact JSON under the data key, bound to the project, as dir/manifest.enc.
Status saveManifestAt(const std::string& dir, std::string_view project, const SecretBytes& dek, const Manifest& m);
Status saveManifest(const Paths& paths, std::string_view project, const Manifest& m, const SecretBytes& dek);

// Opens dir/manifest.enc; read errors are the OS's, opening errors the crypto layer's.
Result<Manifest> loadManifestAt(const std::string& dir, std::string_view project, const SecretBytes& dek);
// As loadManifestAt on the project's own directory; a MAC failure gets the message that
// names the backups (and asks to settle first when a session key is left over).
Result<Manifest> loadManifest(const Paths& paths, std::string_view project, const SecretBytes& dek);

// The key settle and verify open the store with: the session key of the project when it
// opens the project's manifest, else loadDEK through the master key. A key planted in the
// marker's "dek_b64" field is never used. When the session key is taken, the manifest it
// opened is handed to opened (if given), so the caller need not open it again.
Result<SecretBytes> loadDEKForSettle(const Paths& paths, std::string_view project,
                                     std::optional<Manifest>* opened = nullptr);

}  // namespace varnox::vault
