// Wrapper layer, the two primitives outside the SM family: SHA-256 (app-bundle manifests,
// release feeds) and Ed25519 (release feed signatures), through OpenSSL's EVP.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/evp.h>

#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const uint8_t kNone = 0;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The key pair of a seed; OpenSSL keeps its copy of the seed in memory it clears on free.
EVP_PKEY* FromSeed(const uint8_t seed[32]) {
  return EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed, 32);
}

}  // namespace

struct vx_sha256_ctx {
  EVP_MD_CTX* md;
};

int vx_sha256(const uint8_t* data, size_t len, uint8_t out[32]) {
  if (!out || (!data && len != 0)) return 0;
  const EVP_MD* md = Sha256Md();
  unsigned int n = 0;
  if (!md || EVP_Digest(data ? data : &kNone, len, out, &n, md, nullptr) != 1 || n != 32) return 0;
  return 1;
}

vx_sha256_ctx* vx_sha256_new() {
  const EVP_MD* md = Sha256Md();
  if (!md) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return new (std::nothrow) vx_sha256_ctx{ctx};
}

int vx_sha256_update(vx_sha256_ctx* ctx, const uint8_t* data, size_t len) {
  if (!ctx || (!data && len != 0)) return 0;
  if (len == 0) return 1;
  return EVP_DigestUpdate(ctx->md, data, len) == 1 ? 1 : 0;
}

int vx_sha256_final(vx_sha256_ctx* ctx, uint8_t out[32]) {
  if (!ctx || !out) return 0;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx->md, out, &n) == 1 && n == 32 ? 1 : 0;
}

void vx_sha256_free(vx_sha256_ctx* ctx) {
  if (!ctx) return;
  EVP_MD_CTX_free(ctx->md);
  delete ctx;
}

int vx_ed25519_public(const uint8_t seed[32], uint8_t pub[32]) {
  if (!seed || !pub) return 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(FromSeed(seed));
  size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &n) != 1 || n != 32) return 0;
  return 1;
}

int vx_ed25519_keygen(uint8_t seed[32], uint8_t pub[32]) {
  if (!seed || !pub) return 0;
  if (vx_rand(seed, 32) != 1) return 0;
  if (vx_ed25519_public(seed, pub) != 1) {
    vx_zero(seed, 32);
    return 0;
  }
  return 1;
}

int vx_ed25519_sign(const uint8_t seed[32], const uint8_t* msg, size_t msg_len, uint8_t sig[64]) {
  if (!seed || !sig || (!msg && msg_len != 0)) return 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(FromSeed(seed));
  std::unique_ptr<EVP_MD_CTX, PkeyFree> md(EVP_MD_CTX_new());
  // Ed25519 hashes inside the signature: no digest is named and the message goes in whole.
  if (!key || !md || EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return 0;
  size_t n = 64;
  if (EVP_DigestSign(md.get(), sig, &n, msg ? msg : &kNone, msg_len) != 1 || n != 64) return 0;
  return 1;
}

int vx_ed25519_verify(const uint8_t pub[32], const uint8_t* msg, size_t msg_len, const uint8_t sig[64]) {
  if (!pub || !sig || (!msg && msg_len != 0)) return 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, pub, 32));
  std::unique_ptr<EVP_MD_CTX, PkeyFree> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return 0;
  return EVP_DigestVerify(md.get(), sig, 64, msg ? msg : &kNone, msg_len) == 1 ? 1 : 0;
}

}  // namespace varnox::crypto
