#include "vault/keys/master_key_internal.h"

#include <atomic>

#include "base/encoding.h"
#include "base/fault.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "keychain/keychain.h"
#include "vault/home/store_fs_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/passphrase_internal.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kService = "varnox";

Error NoPassphraseErr() { return Error("vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试"); }

Result<SecretBytes> Unwrap(std::string_view file, const SecretBytes& kek) {
  auto u = crypto::UnwrapEnvelope(file, kek.view());
  if (!u) return Fail(u.error());
  return std::move(u->key);
}

}  // namespace

std::string masterPath(const Paths& paths) { return filepath::Join({paths.Root, "master.vxk"}); }
std::string legacyKEKPath(const Paths& paths) { return filepath::Join({paths.Root, ".kek"}); }

std::string kcAccount(const Paths& paths) {
  std::string d = crypto::SM3(paths.Root);
  return "master-kek-" + HexEncode(std::string_view(d).substr(0, 8));
}

Status keychainSetKEK(const Paths& paths, const SecretBytes& kek) {
  std::string b64 = Base64Encode(kek.view());
  auto s = keychain::Set(kService, kcAccount(paths), b64);
  crypto::Zero(b64);
  return s;
}

Status keychainDeleteKEK(const Paths& paths) { return keychain::Delete(kService, kcAccount(paths)); }

Result<SecretBytes> drawRandom(size_t n) {
  if (auto st = fault::Step("draw-random"); !st) return Fail(st.error());
  SecretBytes b(n);
  if (auto s = crypto::RandomFill(b.data(), b.size()); !s) return Fail(s.error());
  return b;
}

Result<SecretBytes> loadKEK(const Paths& paths, std::string_view /*master_file*/) {
  auto item = keychain::Get(kService, kcAccount(paths));
  if (item) {
    auto raw = Base64Decode(item->view());
    if (!raw || raw->size() != crypto::kKeySize) {
      if (raw) crypto::Zero(*raw);
      return Fail("vault: 钥匙串 KEK 损坏");
    }
    SecretBytes kek(*raw);
    crypto::Zero(*raw);
    return kek;
  }
  auto legacy = ReadWholeFile(legacyKEKPath(paths));
  if (legacy && legacy->size() == crypto::kKeySize) {
    SecretBytes kek(*legacy);
    crypto::Zero(*legacy);
    return kek;
  }
  if (legacy) crypto::Zero(*legacy);
  return Fail(NoPassphraseErr());
}

Result<SecretBytes> loadMaster(const Paths& paths) {
  if (auto st = requireKeyUsable(paths, kMasterKeyID); !st) return Fail(st.error());
  std::string pass = Passphrase();
  if (!pass.empty()) {
    auto k = loadMasterWithProvider(paths, pass);
    crypto::Zero(pass);
    // A passphrase that does not fit a keychain-wrapped file does no harm: go on.
    if (k) return k;
  }
  auto file = ReadWholeFile(masterPath(paths));
  if (!file) return Fail(file.error());
  auto kek = loadKEK(paths, *file);
  if (!kek) return Fail(kek.error());
  return Unwrap(*file, *kek);
}

Result<SecretBytes> loadMasterWithProvider(const Paths& paths, std::string_view passphrase) {
  auto file = ReadWholeFile(masterPath(paths));
  if (!file) return Fail(file.error());
  if (passphrase.empty()) return loadMaster(paths);
  // The registry's revocation holds on this route too: a revoked master key is never opened.
  if (auto st = requireKeyUsable(paths, kMasterKeyID); !st) return Fail(st.error());
  const std::string& f = *file;
  if (f.size() < 14) return Fail("vault: master 信封损坏");
  uint32_t iters = (uint32_t(uint8_t(f[9])) << 24) | (uint32_t(uint8_t(f[10])) << 16) |
                   (uint32_t(uint8_t(f[11])) << 8) | uint32_t(uint8_t(f[12]));
  if (!crypto::ValidIters(iters)) return Fail(Sprintf("vault: 迭代数异常 %d", iters));
  size_t saltLen = uint8_t(f[13]);
  if (14 + saltLen > f.size()) return Fail(crypto::ErrShort);
  std::string_view salt = std::string_view(f).substr(14, saltLen);
  SecretBytes kek = crypto::PBKDF2SM3(passphrase, salt, iters, crypto::kKeySize);
  return Unwrap(f, kek);
}

}  // namespace varnox::vault
