#include "crypto/sealed_file.h"

#include <optional>

#include "base/secret.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/labels.h"
#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMacSize = 32;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// HMAC-SM3 over name 0x00 [binding 0x00] and the file bytes, without joining them.
std::string FileMAC(std::string_view dek, std::string_view name,
                    std::optional<std::string_view> binding, std::string_view file_bytes) {
  static const uint8_t kNul = 0;
  SecretBytes mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  VxPart parts[5];
  size_t n = 0;
  parts[n++] = {Bytes(name), name.size()};
  parts[n++] = {&kNul, 1};
  if (binding) {
    parts[n++] = {Bytes(*binding), binding->size()};
    parts[n++] = {&kNul, 1};
  }
  parts[n++] = {Bytes(file_bytes), file_bytes.size()};
  std::string tag(kMacSize, '\0');
  if (vx_hmac_sm3_parts(mac_key.data(), mac_key.size(), parts, n,
                        reinterpret_cast<uint8_t*>(tag.data())) != 1)
    internal::LibraryMissing("HMAC-SM3");
  return tag;
}

Result<std::string> Seal(std::string_view dek, std::string_view plaintext, std::string_view name,
                         std::optional<std::string_view> binding) {
  if (dek.size() != kKeySize) return Fail("crypto: DEK 必须为 32 字节");
  auto body = SM4EncryptRaw(dek, plaintext);
  if (!body) return Fail(body.error());
  std::string out;
  out.reserve(kHeaderSize + body->size() + kMacSize);
  out.append(kSealedFileMagic);
  out += '\0';
  out += '\x01';
  out.append(*body);
  out.append(FileMAC(dek, name, binding, out));
  return out;
}

Result<std::string> Open(std::string_view dek, std::string_view sealed, std::string_view name,
                         std::optional<std::string_view> binding) {
  if (sealed.size() < kSealedFileMinSize) return Fail(ErrShort);
  if (sealed.substr(0, 6) != kSealedFileMagic || sealed[6] != '\0') return Fail(ErrMagic);
  uint8_t version = static_cast<uint8_t>(sealed[7]);
  if (version != 1) return Fail(Errorf("crypto: 不支持的文件封版本 %d", version));
  size_t covered = sealed.size() - kMacSize;
  if (!MACEqual(FileMAC(dek, name, binding, sealed.substr(0, covered)), sealed.substr(covered)))
    return Fail(ErrMAC);
  return SM4DecryptRaw(dek, sealed.substr(kHeaderSize, covered - kHeaderSize));
}

}  // namespace

Result<std::string> SealFile(std::string_view dek, std::string_view plaintext,
                             std::string_view name) {
  return Seal(dek, plaintext, name, std::nullopt);
}

Result<std::string> SealFileBound(std::string_view dek, std::string_view plaintext,
                                  std::string_view name, std::string_view binding) {
  return Seal(dek, plaintext, name, binding);
}

Result<std::string> OpenFile(std::string_view dek, std::string_view sealed,
                             std::string_view name) {
  return Open(dek, sealed, name, std::nullopt);
}

Result<std::string> OpenFileBound(std::string_view dek, std::string_view sealed,
                                  std::string_view name, std::string_view binding) {
  return Open(dek, sealed, name, binding);
}

Result<std::string> OpenFileAnyCandidates(std::string_view dek, std::string_view sealed,
                                          const std::vector<std::string>& names,
                                          std::string_view binding) {
  std::optional<Error> last;
  // The bound form first: it is the one every writer produces now, so the older unbound
  // form costs its second MAC only for the objects that still use it.
  for (const auto& name : names) {
    auto bound = OpenFileBound(dek, sealed, name, binding);
    if (bound) return bound;
    last = bound.error();
    if (auto p = OpenFile(dek, sealed, name)) return p;
  }
  return Fail(last ? *last : ErrMAC);
}

Result<std::string> OpenFileAny(std::string_view dek, std::string_view sealed,
                                std::string_view name, std::string_view binding) {
  return OpenFileAnyCandidates(dek, sealed, {std::string(name)}, binding);
}

}  // namespace varnox::crypto
