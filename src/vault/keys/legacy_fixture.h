// Fixtures of the older layout for the legacy-recovery tests (unit and end-to-end): an SM2
// key pair made with OpenSSL, dek.seal files encrypted to it, and a vault/.seal.key in the
// VXKEY2 format. No real legacy homes exist any more; these are the only VXKEY2 writers.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.h"
#include "crypto/crypto.h"
#include "vault/keys/legacy_recovery_internal.h"

namespace varnox::vault::legacyfixture {

struct SM2Pair {
  std::string priv_der;  // unencrypted, the library's private-key DER
  std::string priv_raw;  // the 32-byte private value
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

inline std::optional<SM2Pair> MakeSM2() {
  SM2Pair p;
  p.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!p.pkey) return std::nullopt;
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(p.pkey.get(), &der);
  if (n <= 0) return std::nullopt;
  p.priv_der.assign(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(p.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn)) return std::nullopt;
  p.priv_raw.resize(32);
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(p.priv_raw.data()), 32);
  BN_clear_free(bn);
  return p;
}

// DER SM2 ciphertext of data to the pair's public key.
inline std::optional<std::string> Encrypt(const SM2Pair& p, const std::string& data) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p.pkey.get(), nullptr);
  std::optional<std::string> out;
  size_t len = 0;
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    std::string buf(len, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(buf.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      buf.resize(len);
      out = buf;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// vault/.seal.key holding priv under a KEK derived from pass (kind 1, or another kind for
// the machine layout whose KEK came from the older keychain items).
inline bool WriteSealKeyWithPass(const std::string& root, const std::string& priv, const std::string& pass,
                                 uint8_t kind, uint32_t iters, const std::string& salt) {
  SecretBytes kek = KEKFromPass(pass, iters, salt);
  auto file = WrapVXKEY2(priv, kek, kind, iters, salt);
  if (!file) return false;
  WriteBytes(std::filesystem::path(root) / "vault/.seal.key", *file);
  return true;
}

// The same under the KEK that an older keychain secret gives.
inline bool WriteSealKeyWithKeychainSecret(const std::string& root, const std::string& priv, const std::string& secret,
                                           const std::string& salt) {
  SecretBytes kek = crypto::DeriveKey(secret, kLabelLegacyMasterKEK, 32);
  auto file = WrapVXKEY2(priv, kek, 0, 0, salt);
  if (!file) return false;
  WriteBytes(std::filesystem::path(root) / "vault/.seal.key", *file);
  return true;
}

}  // namespace varnox::vault::legacyfixture
