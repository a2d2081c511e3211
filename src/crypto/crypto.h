// Crypto primitives of varnox: SM3, HMAC-SM3, label-based key derivation, PBKDF2-SM3 with
// its own fallback, random bytes, zeroing and the SM4 layer shared by the binary formats
// (key envelope, sealed file, sealed configuration container). Everything goes through the
// vx_ wrapper layer (vx.h); callers across the system use only this header and the format
// headers beside it.
//
// Byte strings are std::string / std::string_view; keys are SecretBytes and are zeroed on
// every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::crypto {

// Fixed errors that callers compare with Is().
extern const Error ErrShort;  // "crypto: 信封过短"
extern const Error ErrMagic;  // "crypto: 信封魔数错误"
extern const Error ErrMAC;    // "crypto: MAC 校验失败"

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kDigestSize = 32;

std::string SM3(std::string_view data);                               // 32-byte digest
std::string HMACSM3(std::string_view key, std::string_view message);  // 32-byte tag
// SM3 of content read in pieces (a file hashed while it streams in).
class SM3Stream {
 public:
  SM3Stream();
  ~SM3Stream();
  SM3Stream(const SM3Stream&) = delete;
  SM3Stream& operator=(const SM3Stream&) = delete;
  void Update(std::string_view data);
  std::string Finish();  // 32-byte digest; the stream is spent afterwards

 private:
  struct vx_sm3_ctx* ctx_;
};
// n bytes: SM3(label || counter byte || secret) blocks, counter from 1.
SecretBytes DeriveKey(std::string_view secret, std::string_view label, size_t n);
// n bytes; empty when iterations < 1 or n < 1; falls back to PBKDF2SM3Fallback when the
// library call fails, so it never fails.
SecretBytes PBKDF2SM3(std::string_view passphrase, std::string_view salt, int64_t iterations, size_t n);
SecretBytes PBKDF2SM3Fallback(std::string_view passphrase, std::string_view salt, int64_t iterations, size_t n);
Status RandomFill(uint8_t* buf, size_t n);  // "crypto: rand_bytes failed"
Result<SecretBytes> RandomKey();            // 32 random bytes
void Zero(void* buf, size_t n);
inline void Zero(SecretBytes& b) { Zero(b.data(), b.size()); }
inline void Zero(std::string& s) { Zero(s.data(), s.size()); }
bool ValidIters(int64_t iterations);  // 1 <= iterations <= 5,000,000

// SM4 layer: 16-byte random IV followed by SM4-CBC/PKCS#7 ciphertext, under a 16-byte key
// derived from key by the SM4-key label.
Result<std::string> SM4EncryptRaw(std::string_view key, std::string_view plaintext);
Result<std::string> SM4DecryptRaw(std::string_view key, std::string_view data);

// Constant-time tag comparison: equal lengths and no differing byte.
bool MACEqual(std::string_view a, std::string_view b);

inline std::string_view View(const SecretBytes& b) { return b.view(); }

}  // namespace varnox::crypto
