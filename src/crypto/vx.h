// The wrapper layer: one small function per library operation, the only code of varnox that
// calls OpenSSL. Every function returns 1 on success and another value on any failure; the
// calling operation turns that into its own error text. An empty byte string may be passed as
// a null pointer with length 0. Output buffers come with their capacity in *out_len and get
// the written length back; a buffer too small for the result is a failure, never an overrun.
//
// Paths and passes are zero-terminated UTF-8 strings; an empty pass is the empty password.
// Only the sources of this package (and its tests and benchmarks) call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnox::crypto {

// Hashing, MAC, KDF, randomness.
int vx_sm3(const uint8_t* data, size_t len, uint8_t out[32]);
// SM3 over data that arrives in pieces: begin gives a context (null on failure), update adds
// bytes, finish writes the digest and frees the context; free drops an unfinished one.
struct vx_sm3_ctx;
vx_sm3_ctx* vx_sm3_begin();
int vx_sm3_update(vx_sm3_ctx* ctx, const uint8_t* data, size_t len);
int vx_sm3_finish(vx_sm3_ctx* ctx, uint8_t out[32]);
void vx_sm3_free(vx_sm3_ctx* ctx);
int vx_hmac_sm3(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[32]);
// HMAC-SM3 over the concatenation of parts (pointer, length pairs), without joining them.
struct VxPart {
  const uint8_t* data;
  size_t len;
};
int vx_hmac_sm3_parts(const uint8_t* key, size_t key_len, const VxPart* parts, size_t n_parts, uint8_t out[32]);
// HMAC-SM3 over data that arrives in pieces, as the SM3 context above.
struct vx_hmac_sm3_ctx;
vx_hmac_sm3_ctx* vx_hmac_sm3_begin(const uint8_t* key, size_t key_len);
int vx_hmac_sm3_update(vx_hmac_sm3_ctx* ctx, const uint8_t* data, size_t len);
int vx_hmac_sm3_finish(vx_hmac_sm3_ctx* ctx, uint8_t out[32]);
void vx_hmac_sm3_free(vx_hmac_sm3_ctx* ctx);
int vx_pbkdf2(const uint8_t* pass, size_t pass_len, const uint8_t* salt, size_t salt_len, int64_t iterations,
              size_t out_len, uint8_t* out);
int vx_rand(uint8_t* buf, size_t len);

// SM4-CBC with PKCS#7 padding. Encryption needs 16 * (in_len / 16 + 1) bytes of output;
// decryption needs in_len bytes and reports the length without the padding.
int vx_sm4_cbc_enc(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len, uint8_t* out,
                   size_t* out_len);
int vx_sm4_cbc_dec(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len, uint8_t* out,
                   size_t* out_len);

// SM4-CBC over whole blocks without padding (in_len a multiple of 16, out in_len bytes): one
// piece of a longer CBC run, whose next piece takes the last ciphertext block as its iv.
int vx_sm4_cbc_blocks(int enc, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t in_len,
                      uint8_t* out);

// Overwrites buf with zeros through a call the compiler may not remove; nothing for an
// absent buffer or length 0.
void vx_zero(void* buf, size_t len);

// SM2. Private keys are encrypted PKCS#8 PEM (PBES2, SM4-CBC), public keys
// SubjectPublicKeyInfo PEM; ciphertexts the standard DER (C1 point, C3 SM3 hash, C2 data);
// signatures DER (r, s). ZA operations use the signer ID "1234567812345678".
int vx_sm2_generate_to_pem(const char* priv_path, const char* pub_path, const char* pass);
int vx_sm2_encrypt_pem(const char* pub_path, const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len);
int vx_sm2_decrypt_pem(const char* priv_path, const char* pass, const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t* out_len);
// key: an unencrypted DER private key (ECPrivateKey or PKCS#8), or exactly 32 bytes of the
// private value, big-endian.
int vx_sm2_decrypt_raw(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t* out_len);
int vx_sm2_sign_pem(const char* priv_path, const char* pass, const uint8_t dgst[32], uint8_t* sig, size_t* sig_len);
int vx_sm2_verify_pem(const char* pub_path, const uint8_t dgst[32], const uint8_t* sig, size_t sig_len);
int vx_sm2_sign_pem_za(const char* priv_path, const char* pass, const uint8_t* msg, size_t msg_len, uint8_t* sig,
                       size_t* sig_len);
// pub: 65 bytes 0x04 || X || Y, 64 bytes X || Y, or a DER SubjectPublicKeyInfo.
int vx_sm2_verify_rawpub_za(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len, const uint8_t* sig,
                            size_t sig_len);
int vx_sm2_pub_raw_from_pem(const char* priv_path, const char* pass, uint8_t out[65]);
// The point 0x04 || X || Y of an SM2 public key given as PEM text (SubjectPublicKeyInfo), as
// DER SubjectPublicKeyInfo, or as 65 or 64 raw bytes; the point must lie on the curve.
int vx_sm2_pub_point(const uint8_t* pub, size_t pub_len, uint8_t out[65]);

// SHA-256, in one call or in pieces. The streaming context is owned by the caller and freed
// with vx_sha256_free (null is ignored); vx_sha256_final may be called once.
int vx_sha256(const uint8_t* data, size_t len, uint8_t out[32]);
struct vx_sha256_ctx;
vx_sha256_ctx* vx_sha256_new();
int vx_sha256_update(vx_sha256_ctx* ctx, const uint8_t* data, size_t len);
int vx_sha256_final(vx_sha256_ctx* ctx, uint8_t out[32]);
void vx_sha256_free(vx_sha256_ctx* ctx);

// Ed25519 of RFC 8032 (pure: no pre-hash, no context) over raw keys: the 32-byte seed and
// the 32-byte public key.
int vx_ed25519_keygen(uint8_t seed[32], uint8_t pub[32]);
int vx_ed25519_public(const uint8_t seed[32], uint8_t pub[32]);
int vx_ed25519_sign(const uint8_t seed[32], const uint8_t* msg, size_t msg_len, uint8_t sig[64]);
int vx_ed25519_verify(const uint8_t pub[32], const uint8_t* msg, size_t msg_len, const uint8_t sig[64]);

}  // namespace varnox::crypto
