// SealedFile (VXENC3): file contents encrypted and authenticated under a 32-byte data key,
// the MAC also covering the file's logical name and, in the bound form, a binding string, so
// a sealed file moved to another name or project does not open. Used for the vault's content
// objects, sealed manifests and Merkle files, and the automatic backups. Layout: FORMATS.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::crypto {

inline constexpr std::string_view kSealedFileMagic = "VXENC3";
inline constexpr size_t kSealedFileMinSize = 72;  // empty plaintext

// dek must be 32 bytes ("crypto: DEK 必须为 32 字节").
Result<std::string> SealFile(std::string_view dek, std::string_view plaintext,
                             std::string_view name);
Result<std::string> SealFileBound(std::string_view dek, std::string_view plaintext,
                                  std::string_view name, std::string_view binding);

// ErrShort below 72 bytes, ErrMagic for a foreign file, ErrMAC for a wrong key, name,
// binding or any changed byte.
Result<std::string> OpenFile(std::string_view dek, std::string_view sealed, std::string_view name);
Result<std::string> OpenFileBound(std::string_view dek, std::string_view sealed,
                                  std::string_view name, std::string_view binding);

// For each name in order: bound to binding, then unbound; the first that opens wins. When
// none does, the error of the last bound attempt; an empty list gives ErrMAC.
Result<std::string> OpenFileAnyCandidates(std::string_view dek, std::string_view sealed,
                                          const std::vector<std::string>& names,
                                          std::string_view binding);
Result<std::string> OpenFileAny(std::string_view dek, std::string_view sealed,
                                std::string_view name, std::string_view binding);

}  // namespace varnox::crypto
