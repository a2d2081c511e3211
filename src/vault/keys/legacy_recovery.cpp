#include "vault/keys/legacy_recovery_internal.h"

#include <sys/stat.h>

#include <vector>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/strutil.h"
#include "crypto/crypto.h"
#include "crypto/sm2.h"
#include "keychain/keychain.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"

namespace varnox::vault {
namespace {

uint32_t BE32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

void PutBE32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

const Error& WrongKEK() {
  static const Error e("vxkey2: 口令/KEK 错误");
  return e;
}

}  // namespace

Result<SecretBytes> UnwrapVXKEY2(std::string_view f, const SecretBytes& kek) {
  if (f.size() < 45) return Fail("vxkey2: 截断");
  size_t n = uint8_t(f[12]);
  if (f.size() < n + 49) return Fail("vxkey2: salt 越界");
  uint32_t d = BE32(f, 13 + n);
  if (d == 0 || f.size() < n + size_t(d) + 49) return Fail("vxkey2: 密文越界");
  std::string_view ct = f.substr(17 + n, d);
  std::string_view mac = f.substr(17 + n + d, 32);
  SecretBytes macKey = crypto::DeriveKey(kek.view(), kLabelLegacyMasterMAC, 32);
  if (!crypto::MACEqual(crypto::HMACSM3(macKey.view(), ct), mac)) return Fail(WrongKEK());
  auto plain = crypto::SM4DecryptRaw(kek.view(), ct);
  if (!plain) return Fail(plain.error());
  SecretBytes out(*plain);
  crypto::Zero(*plain);
  return out;
}

Result<std::string> WrapVXKEY2(std::string_view private_key, const SecretBytes& kek, uint8_t kind, uint32_t iterations,
                               std::string_view salt) {
  if (salt.size() > 255) return Fail("vxkey2: salt 过长");
  auto ct = crypto::SM4EncryptRaw(kek.view(), private_key);
  if (!ct) return Fail(ct.error());
  std::string out(kVXKEY2Magic);
  out.push_back(char(kind));
  PutBE32(out, iterations);
  out.push_back(char(salt.size()));
  out.append(salt);
  PutBE32(out, uint32_t(ct->size()));
  out.append(*ct);
  SecretBytes macKey = crypto::DeriveKey(kek.view(), kLabelLegacyMasterMAC, 32);
  out.append(crypto::HMACSM3(macKey.view(), *ct));
  return out;
}

SecretBytes KEKFromPass(std::string_view passphrase, int64_t iterations, std::string_view salt) {
  return crypto::PBKDF2SM3(passphrase, salt, iterations < 1 ? kLegacyDefaultIters : iterations, 32);
}

SecretBytes KEKFromPassCompat(std::string_view passphrase, int64_t iterations, std::string_view salt) {
  return crypto::PBKDF2SM3Fallback(passphrase, salt, iterations < 1 ? kLegacyDefaultIters : iterations, 32);
}

Result<SecretBytes> KEKFromKeychainMaster() {
  const std::pair<const char*, const char*> items[] = {{"varnox.master", "varnox"}, {"varnox", "master-kek"}};
  for (const auto& [service, account] : items) {
    // The older items may wait for the user to allow access: two minutes, not five seconds.
    auto r = keychain::GetLoginItem(service, account, kLegacyItemLimit);
    if (!r) continue;
    std::string_view secret = TrimSpace(r->view());
    if (secret.size() > 15) return crypto::DeriveKey(secret, kLabelLegacyMasterKEK, 32);
  }
  return Fail("keychain: 无旧 master KEK");
}

Result<SecretBytes> tryAllDEK(const std::string& root, const SecretBytes& priv, const std::string& label,
                              std::string* how) {
  *how = label;
  std::string vault = filepath::Join({root, "vault"});
  for (const auto& n : osfs::SortedNames(vault)) {
    std::string dir = filepath::Join({vault, n});
    if (!osfs::IsDir(dir)) continue;
    auto data = ReadWholeFile(filepath::Join({dir, "dek.seal"}));
    if (!data) continue;
    if (auto dek = crypto::SM2DecryptRaw(priv.view(), *data); dek && dek->size() == 32) {
      *how = label + "/" + n;
      return std::move(*dek);
    }
    if (auto raw = HexDecode(TrimSpace(*data))) {
      if (auto dek = crypto::SM2DecryptRaw(priv.view(), *raw); dek && dek->size() == 32) {
        *how = label + "/" + n + "(hex)";
        return std::move(*dek);
      }
    }
  }
  return Fail("recovery: 私钥解开但无法解任何 dek.seal");
}

Result<SecretBytes> RecoverDEKFromLegacySeal(const std::string& root, std::string_view passphrase, std::string* how) {
  how->clear();
  auto file = ReadWholeFile(filepath::Join({root, "vault", ".seal.key"}));
  if (!file) return Fail(file.error());
  const std::string& f = *file;
  if (f.size() < 7 || std::string_view(f).substr(0, 7) != kVXKEY2Magic) return Fail("recovery: 不是 VXKEY2");
  if (f.size() < 13 || f.size() < 13 + size_t(uint8_t(f[12]))) return Fail("recovery: VXKEY2 截断");
  uint8_t kind = uint8_t(f[7]);
  uint32_t iters = BE32(f, 8);
  std::string_view salt = std::string_view(f).substr(13, uint8_t(f[12]));

  // Both derivations of the passphrase, library first; the first that opens the file wins.
  auto openWithPass = [&](const std::string& label) -> Result<SecretBytes> {
    for (auto derive : {KEKFromPass, KEKFromPassCompat}) {
      SecretBytes kek = derive(passphrase, iters, salt);
      if (auto priv = UnwrapVXKEY2(f, kek)) return tryAllDEK(root, *priv, label, how);
    }
    *how = label;
    return Fail(WrongKEK());
  };

  if (kind != 1) {
    auto kek = KEKFromKeychainMaster();
    if (kek) {
      auto priv = UnwrapVXKEY2(f, *kek);
      if (!priv) {
        *how = "keychain";
        return Fail(priv.error());
      }
      return tryAllDEK(root, *priv, "keychain", how);
    }
    if (!passphrase.empty()) {
      for (auto derive : {KEKFromPass, KEKFromPassCompat}) {
        SecretBytes pk = derive(passphrase, iters, salt);
        if (auto priv = UnwrapVXKEY2(f, pk)) return tryAllDEK(root, *priv, "passphrase-as-machine", how);
      }
    }
    return Fail(kek.error());
  }
  if (passphrase.empty()) return Fail("recovery: 私钥为口令模式，需要口令");
  return openWithPass("passphrase");
}

}  // namespace varnox::vault
