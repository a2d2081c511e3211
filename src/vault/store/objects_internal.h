// Content objects of a project: one SealedFile per module and content under
// objects/<module>/<sm3>, sealed under the module file key with a file's relative path as
// its name and bound to the project. Files of one module with equal content share one
// object, so an object opens under any path of its candidate list (objectCandidateIndex).
//
// Writers: ingest (writeObjectAt for every file), settle and rekey (ensureObjectAt for new
// content, resealStaleObjectsAt after paths changed). Readers: verify, work start, export,
// read (openManifestFile).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/sealed_file.h"
#include "vault/home/paths.h"
#include "vault/store/manifest_internal.h"

namespace varnox::vault {

// module + "\0" + hex SM3 -> relative paths with that module and content, manifest order.
using objectCandidateIndex = std::map<std::string, std::vector<std::string>>;

std::string objectIndexKey(std::string_view module, std::string_view sum);
objectCandidateIndex buildObjectCandidateIndex(const Manifest& m);
// The index of the objects that two or more paths share, for readers that only look
// entries up: an entry missing from it is a content of one path, whose candidates are that
// path, so every lookup gives the candidates of the whole index.
objectCandidateIndex buildSharedObjectCandidateIndex(const Manifest& m);

// DeriveKey of the data key with the fixed prefix, the project, "/" and the module.
SecretBytes moduleFileKey(const SecretBytes& dek, std::string_view project, std::string_view module);

// objects/<module>/<sum>, falling back to the flat objects/<sum> of the older layout.
// Errors are the OS's (they wrap ErrFilePath).
Result<std::string> readObjectAt(const std::string& dir, std::string_view module, std::string_view sum);
Result<std::string> readObject(const Paths& paths, std::string_view project, std::string_view module,
                               std::string_view sum);

// The plaintext of the entry's object, opened under any of its candidate names. The SM3 is
// not checked here.
Result<std::string> openManifestFileAt(const std::string& dir, std::string_view project,
                                       const objectCandidateIndex& index, const SecretBytes& dek, const FileEntry& e);
Result<std::string> openManifestFile(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                                     const SecretBytes& dek, const FileEntry& e);

// Content objects and files larger than this are sealed, opened and hashed in pieces of
// crypto::kStreamPiece, never held whole (the same format).
inline constexpr int64_t kStreamAbove = int64_t{8} << 20;

// The SM3 digest (32 bytes) of what src yields from offset 0 to its end, and its length.
Result<std::pair<std::string, int64_t>> hashPieces(const crypto::ReadAt& src);

// The SM3 (hex) of the entry's opened content; a large object is opened in pieces. Errors as
// openManifestFileAt's.
Result<std::string> hashManifestFileAt(const std::string& dir, std::string_view project,
                                       const objectCandidateIndex& index, const SecretBytes& dek, const FileEntry& e);
Result<std::string> hashManifestFile(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                                     const SecretBytes& dek, const FileEntry& e);

// The entry's opened content handed to out, in pieces for a large object (errors as
// openManifestFileAt's; after an error, what out received is to be dropped).
Status openManifestFileTo(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                          const SecretBytes& dek, const FileEntry& e, const crypto::PieceSink& out);

// writeObjectAt for a content read through src in pieces; fails when what was sealed does
// not hash to sum (the source changed since it was hashed).
Status writeObjectStreamAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                           std::string_view module, std::string_view sum, std::string_view name,
                           const crypto::ReadAt& src, atomicfile::Batch* batch = nullptr);

// A large source file sealed as hashPieces and then writeObjectStreamAt would do it, with the
// two reads at once where a thread is free: the content hash and length of the first read,
// and the object of the second written and synced in dir/objects/<module> without a name
// yet (its name, path, is the hash), for the caller to place or drop. Errors as those two
// calls in turn: the first read's, then the write's.
struct SealedLarge {
  std::string sum;  // hex
  int64_t size = 0;
  std::string path;
  atomicfile::Unplaced file;
};
Result<SealedLarge> sealLargeObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                                      std::string_view module, std::string_view name, const crypto::ReadAt& src);

// The entry's object opened with fromDek from paths' store and sealed again with toDek under
// its own path into dir (rekey); a large object goes through in pieces. Errors: the open's
// (as openManifestFile's) or the write's.
Status resealObjectInto(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                        const SecretBytes& fromDek, const std::string& dir, const SecretBytes& toDek,
                        const FileEntry& e, atomicfile::Batch* batch, bool* opened);

// Seals content under name (the file's relative path) and writes dir/objects/<module>/<sum>
// atomically (0600), replacing an object of the same module and content. With a batch, the
// object's folder is synced by the batch's Sync (before the record that refers to it).
Status writeObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                     std::string_view sum, std::string_view name, std::string_view content,
                     atomicfile::Batch* batch = nullptr);

// Whether dir holds a regular object file for module and sum (either layout, links
// followed as a read follows them), without reading it.
bool objectPresentAt(const std::string& dir, std::string_view module, std::string_view sum);

// Whether dir holds the object of module and sum and it opens under one of candidates (a
// large one is opened in pieces, its content dropped).
bool openableAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                std::string_view sum, const std::vector<std::string>& candidates);

// For writers that only add what is missing: keeps an existing object only when it opens
// under one of the given candidate names; otherwise (absent, or sealed under a name that is
// no longer a candidate) writes it afresh under candidates.front().
Status ensureObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                      std::string_view sum, const std::vector<std::string>& candidates, std::string_view content,
                      atomicfile::Batch* batch = nullptr);

// After a rewrite of the manifest (renames, deletions): every object of the new manifest
// that no longer opens under its new candidate names but opens under the old ones (and
// still hashes to its SM3) is sealed again under its first new candidate. Returns how many
// objects were resealed; an object that opens under neither is left for verify to report.
Result<int> resealStaleObjectsAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                                 const Manifest& newManifest, const objectCandidateIndex& oldIndex,
                                 atomicfile::Batch* batch = nullptr);

}  // namespace varnox::vault
