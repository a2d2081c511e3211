// SealedFile (VXENC3): file contents encrypted and authenticated under a 32-byte data key,
// the MAC also covering the file's logical name and, in the bound form, a binding string, so
// a sealed file moved to another name or project does not open. Used for the vault's content
// objects, sealed manifests and Merkle files, and the automatic backups. Layout: FORMATS.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::crypto {

inline constexpr std::string_view kSealedFileMagic = "VXENC3";
inline constexpr size_t kSealedFileMinSize = 72;  // empty plaintext

// dek must be 32 bytes ("crypto: DEK 必须为 32 字节").
Result<std::string> SealFile(std::string_view dek, std::string_view plaintext, std::string_view name);
Result<std::string> SealFileBound(std::string_view dek, std::string_view plaintext, std::string_view name,
                                  std::string_view binding);

// ErrShort below 72 bytes, ErrMagic for a foreign file, ErrMAC for a wrong key, name,
// binding or any changed byte.
Result<std::string> OpenFile(std::string_view dek, std::string_view sealed, std::string_view name);
Result<std::string> OpenFileBound(std::string_view dek, std::string_view sealed, std::string_view name,
                                  std::string_view binding);

// For each name in order: bound to binding, then unbound; the first that opens wins. When
// none does, the error of the last bound attempt; an empty list gives ErrMAC.
Result<std::string> OpenFileAnyCandidates(std::string_view dek, std::string_view sealed,
                                          const std::vector<std::string>& names, std::string_view binding);
Result<std::string> OpenFileAny(std::string_view dek, std::string_view sealed, std::string_view name,
                                std::string_view binding);

// Streaming forms, for contents too large to hold at once: the same bytes as SealFileBound
// and the same answer as OpenFileAnyCandidates, with one piece of at most kStreamPiece bytes
// in memory. A ReadAt fills buf with up to cap bytes from offset and says how many (0 only
// at the end); a PieceSink takes the output in order.
inline constexpr size_t kStreamPiece = size_t{1} << 20;
using ReadAt = std::function<Result<size_t>(uint64_t offset, char* buf, size_t cap)>;
using PieceSink = std::function<Status(std::string_view piece)>;

// Seals plaintext handed over in pieces of any size, writing the sealed form to out as it
// goes (one piece in memory): bound to binding, or the unbound form of SealFile without one.
// Finish returns the SM3 digest (32 bytes) of all the pieces; after an error every later
// call fails with it.
class FileSealer {
 public:
  FileSealer(std::string_view dek, std::string_view name, std::optional<std::string_view> binding, PieceSink out);
  ~FileSealer();
  FileSealer(const FileSealer&) = delete;
  FileSealer& operator=(const FileSealer&) = delete;
  Status Add(std::string_view piece);
  Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Seals what src yields from offset 0 to its end under name, bound to binding. Returns the
// SM3 digest (32 bytes) of the plaintext that was sealed, so a caller that hashed the
// source before can tell whether it changed in between.
Result<std::string> SealFileBoundStream(std::string_view dek, const ReadAt& src, std::string_view name,
                                        std::string_view binding, const PieceSink& out);
// The same in the unbound form of SealFile: what a loop feeding src to a FileSealer without
// a binding writes.
Result<std::string> SealFileStream(std::string_view dek, const ReadAt& src, std::string_view name,
                                   const PieceSink& out);

// Opens a sealed file of size bytes read through src. The MAC is checked over the whole
// file for every candidate form first, nothing being written; then the file is read again,
// decrypted into out and its MAC checked once more. An error after pieces went out (the
// file changed between the two reads) means the caller must drop what it received. Without
// a binding only the unbound form opens, as with OpenFile.
Status OpenFileAnyCandidatesStream(std::string_view dek, const ReadAt& src, uint64_t size,
                                   const std::vector<std::string>& names, std::optional<std::string_view> binding,
                                   const PieceSink& out);

// The SM3 digest (32 bytes) of what OpenFileAnyCandidatesStream would hand out, with the same
// errors, for a caller that only needs to know the contents: one read, the plaintext never
// leaving this call.
Result<std::string> OpenFileAnyCandidatesDigest(std::string_view dek, const ReadAt& src, uint64_t size,
                                                const std::vector<std::string>& names,
                                                std::optional<std::string_view> binding);

}  // namespace varnox::crypto
