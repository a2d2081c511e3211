// Wrapper layer, symmetric half: SM3, HMAC-SM3, PBKDF2-SM3, random bytes, SM4-CBC, zeroing.
#include "crypto/vx.h"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace varnox::crypto {
namespace {

// Algorithms are fetched once; fetched objects are immutable and safe to share between
// threads, and fetching on every call would dominate small operations.
const EVP_MD* Sm3Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}
const EVP_CIPHER* Sm4Cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  return c;
}
EVP_MAC* HmacMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
// A fresh HMAC-SM3 context: a copy of one made once with the digest set, so the digest is
// not looked up by name (under the library's shared lock) for every MAC.
EVP_MAC_CTX* NewHmacSm3() {
  static EVP_MAC_CTX* model = [] {
    EVP_MAC* mac = HmacMac();
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return model ? EVP_MAC_CTX_dup(model) : nullptr;
}
EVP_KDF* Pbkdf2Kdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  return k;
}

// OpenSSL treats a null key or parameter buffer as "not given"; an empty one must still be
// a real pointer.
const uint8_t kEmpty[1] = {0};
const uint8_t* NonNull(const uint8_t* p) { return p ? p : kEmpty; }

}  // namespace

int vx_sm3(const uint8_t* data, size_t len, uint8_t out[32]) {
  const EVP_MD* md = Sm3Md();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  if (ok && data && len != 0) ok = EVP_DigestUpdate(ctx, data, len) == 1;
  unsigned int n = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32;
  EVP_MD_CTX_free(ctx);
  return ok ? 1 : 0;
}

struct vx_sm3_ctx {
  EVP_MD_CTX* md;
};

vx_sm3_ctx* vx_sm3_begin() {
  const EVP_MD* md = Sm3Md();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!md || !ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return new vx_sm3_ctx{ctx};
}

int vx_sm3_update(vx_sm3_ctx* ctx, const uint8_t* data, size_t len) {
  if (!ctx) return 0;
  if (!data || len == 0) return 1;
  return EVP_DigestUpdate(ctx->md, data, len) == 1 ? 1 : 0;
}

int vx_sm3_finish(vx_sm3_ctx* ctx, uint8_t out[32]) {
  if (!ctx) return 0;
  unsigned int n = 0;
  int ok = EVP_DigestFinal_ex(ctx->md, out, &n) == 1 && n == 32;
  vx_sm3_free(ctx);
  return ok ? 1 : 0;
}

void vx_sm3_free(vx_sm3_ctx* ctx) {
  if (!ctx) return;
  EVP_MD_CTX_free(ctx->md);
  delete ctx;
}

int vx_hmac_sm3_parts(const uint8_t* key, size_t key_len, const VxPart* parts, size_t n_parts, uint8_t out[32]) {
  EVP_MAC_CTX* ctx = NewHmacSm3();
  if (!ctx) return 0;
  int ok = EVP_MAC_init(ctx, NonNull(key), key_len, nullptr) == 1;
  for (size_t i = 0; ok && i < n_parts; i++) {
    if (parts[i].data && parts[i].len != 0) ok = EVP_MAC_update(ctx, parts[i].data, parts[i].len) == 1;
  }
  size_t n = 0;
  if (ok) ok = EVP_MAC_final(ctx, out, &n, 32) == 1 && n == 32;
  EVP_MAC_CTX_free(ctx);  // clears the keyed state
  return ok ? 1 : 0;
}

struct vx_hmac_sm3_ctx {
  EVP_MAC_CTX* mac;
};

vx_hmac_sm3_ctx* vx_hmac_sm3_begin(const uint8_t* key, size_t key_len) {
  EVP_MAC_CTX* ctx = NewHmacSm3();
  if (!ctx) return nullptr;
  if (EVP_MAC_init(ctx, NonNull(key), key_len, nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return new vx_hmac_sm3_ctx{ctx};
}

int vx_hmac_sm3_update(vx_hmac_sm3_ctx* ctx, const uint8_t* data, size_t len) {
  if (!ctx) return 0;
  if (!data || len == 0) return 1;
  return EVP_MAC_update(ctx->mac, data, len) == 1 ? 1 : 0;
}

int vx_hmac_sm3_finish(vx_hmac_sm3_ctx* ctx, uint8_t out[32]) {
  if (!ctx) return 0;
  size_t n = 0;
  int ok = EVP_MAC_final(ctx->mac, out, &n, 32) == 1 && n == 32;
  vx_hmac_sm3_free(ctx);
  return ok ? 1 : 0;
}

void vx_hmac_sm3_free(vx_hmac_sm3_ctx* ctx) {
  if (!ctx) return;
  EVP_MAC_CTX_free(ctx->mac);  // clears the keyed state
  delete ctx;
}

int vx_hmac_sm3(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[32]) {
  VxPart part{data, len};
  return vx_hmac_sm3_parts(key, key_len, &part, 1, out);
}

int vx_pbkdf2(const uint8_t* pass, size_t pass_len, const uint8_t* salt, size_t salt_len, int64_t iterations,
              size_t out_len, uint8_t* out) {
  if (iterations < 1 || out_len == 0 || !out) return 0;
  EVP_KDF* kdf = Pbkdf2Kdf();
  if (!kdf) return 0;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return 0;
  uint64_t iter = static_cast<uint64_t>(iterations);
  int pkcs5_checks = 0;  // short salts and outputs are the callers' choice
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t*>(NonNull(pass)), pass_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(NonNull(salt)), salt_len),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5_checks),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears the copied password
  return ok ? 1 : 0;
}

int vx_rand(uint8_t* buf, size_t len) {
  while (len > 0) {
    int chunk = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buf, chunk) != 1) return 0;
    buf += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return 1;
}

namespace {

// One CBC pass without OpenSSL's own padding; the caller handles padding.
int Sm4CbcNoPad(bool enc, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len, uint8_t* out) {
  const EVP_CIPHER* c = Sm4Cbc();
  if (!c || !key || !iv || in_len % 16 != 0) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return 0;
  int ok = EVP_CipherInit_ex2(ctx, c, key, iv, enc ? 1 : 0, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  size_t done = 0;
  while (ok && done < in_len) {
    // EVP takes int lengths; stay well inside them.
    size_t chunk = in_len - done;
    if (chunk > (1u << 30)) chunk = 1u << 30;
    int n = 0;
    ok = EVP_CipherUpdate(ctx, out + done, &n, in + done, static_cast<int>(chunk)) == 1 &&
         static_cast<size_t>(n) == chunk;
    done += chunk;
  }
  int n = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + done, &n) == 1 && n == 0;
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
  return ok ? 1 : 0;
}

}  // namespace

int vx_sm4_cbc_enc(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len, uint8_t* out,
                   size_t* out_len) {
  if (!out || !out_len || (in_len && !in)) return 0;
  size_t full = in_len / 16 * 16;
  size_t total = full + 16;
  if (*out_len < total) return 0;
  uint8_t pad = static_cast<uint8_t>(16 - (in_len - full));
  // The padded last block is built beside the output so the input is read only once.
  uint8_t last[16];
  if (in_len > full) std::memcpy(last, in + full, in_len - full);
  std::memset(last + (in_len - full), pad, pad);
  int ok = 1;
  if (full) ok = Sm4CbcNoPad(true, key, iv, in, full, out);
  // CBC chains through the previous ciphertext block.
  if (ok) ok = Sm4CbcNoPad(true, key, full ? out + full - 16 : iv, last, 16, out + full);
  vx_zero(last, sizeof last);
  if (!ok) {
    vx_zero(out, total);
    return 0;
  }
  *out_len = total;
  return 1;
}

int vx_sm4_cbc_dec(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len, uint8_t* out,
                   size_t* out_len) {
  if (!in || !out || !out_len || in_len == 0 || in_len % 16 != 0 || *out_len < in_len) return 0;
  if (Sm4CbcNoPad(false, key, iv, in, in_len, out) != 1) {
    vx_zero(out, in_len);
    return 0;
  }
  // PKCS#7: the last byte p is 1..16 and the last p bytes all equal p; checked without
  // branching on the secret bytes.
  uint8_t p = out[in_len - 1];
  unsigned bad = (p == 0) | (p > 16);
  for (size_t i = 0; i < 16; i++) {
    unsigned in_pad = static_cast<unsigned>(i) < p;
    bad |= in_pad & (out[in_len - 1 - i] != p);
  }
  if (bad) {
    vx_zero(out, in_len);
    return 0;
  }
  vx_zero(out + in_len - p, p);
  *out_len = in_len - p;
  return 1;
}

int vx_sm4_cbc_blocks(int enc, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len,
                      uint8_t* out) {
  if (in_len == 0) return 1;
  if (!in || !out) return 0;
  return Sm4CbcNoPad(enc != 0, key, iv, in, in_len, out);
}

void vx_zero(void* buf, size_t len) {
  if (buf && len) OPENSSL_cleanse(buf, len);
}

}  // namespace varnox::crypto
