#include "crypto/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/internal.h"
#include "crypto/labels.h"
#include "crypto/vx.h"

namespace varnox::crypto {

const Error ErrShort("crypto: 信封过短");
const Error ErrMagic("crypto: 信封魔数错误");
const Error ErrMAC("crypto: MAC 校验失败");

namespace {

const uint8_t* Bytes(std::string_view s) { return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data()); }

using internal::LibraryMissing;

}  // namespace

void internal::LibraryMissing(const char* what) {
  std::fprintf(stderr, "crypto: %s unavailable in the OpenSSL library\n", what);
  std::abort();
}

std::string SM3(std::string_view data) {
  std::string out(kDigestSize, '\0');
  if (vx_sm3(Bytes(data), data.size(), reinterpret_cast<uint8_t*>(out.data())) != 1) LibraryMissing("SM3");
  return out;
}

SM3Stream::SM3Stream() : ctx_(vx_sm3_begin()) {
  if (!ctx_) LibraryMissing("SM3");
}

SM3Stream::~SM3Stream() { vx_sm3_free(ctx_); }

void SM3Stream::Update(std::string_view data) {
  if (vx_sm3_update(ctx_, Bytes(data), data.size()) != 1) LibraryMissing("SM3");
}

std::string SM3Stream::Finish() {
  std::string out(kDigestSize, '\0');
  if (vx_sm3_finish(ctx_, reinterpret_cast<uint8_t*>(out.data())) != 1) LibraryMissing("SM3");
  ctx_ = nullptr;
  return out;
}

std::string HMACSM3(std::string_view key, std::string_view message) {
  std::string out(kDigestSize, '\0');
  if (vx_hmac_sm3(Bytes(key), key.size(), Bytes(message), message.size(), reinterpret_cast<uint8_t*>(out.data())) != 1)
    LibraryMissing("HMAC-SM3");
  return out;
}

SecretBytes DeriveKey(std::string_view secret, std::string_view label, size_t n) {
  SecretBytes out(n);
  // label || counter || secret, kept in a self-zeroing buffer since it holds the secret.
  SecretBytes input(label.size() + 1 + secret.size());
  std::copy(label.begin(), label.end(), input.data());
  std::copy(secret.begin(), secret.end(), input.data() + label.size() + 1);
  uint8_t block[kDigestSize];
  uint8_t counter = 1;
  for (size_t done = 0; done < n; counter++) {
    input.data()[label.size()] = counter;
    if (vx_sm3(input.data(), input.size(), block) != 1) LibraryMissing("SM3");
    size_t take = std::min(kDigestSize, n - done);
    std::copy(block, block + take, out.data() + done);
    done += take;
  }
  vx_zero(block, sizeof block);
  return out;
}

SecretBytes PBKDF2SM3(std::string_view passphrase, std::string_view salt, int64_t iterations, size_t n) {
  if (iterations < 1 || n < 1) return SecretBytes();
  SecretBytes out(n);
  if (vx_pbkdf2(Bytes(passphrase), passphrase.size(), Bytes(salt), salt.size(), iterations, n, out.data()) == 1)
    return out;
  return PBKDF2SM3Fallback(passphrase, salt, iterations, n);
}

SecretBytes PBKDF2SM3Fallback(std::string_view passphrase, std::string_view salt, int64_t iterations, size_t n) {
  if (iterations < 1 || n < 1) return SecretBytes();
  SecretBytes out(n);
  SecretBytes first(salt.size() + 4);  // salt || block index, big-endian
  std::copy(salt.begin(), salt.end(), first.data());
  uint8_t u[kDigestSize];
  uint8_t acc[kDigestSize];
  const uint8_t* pass = Bytes(passphrase);
  size_t done = 0;
  for (uint32_t index = 1; done < n; index++) {
    uint8_t* be = first.data() + salt.size();
    be[0] = static_cast<uint8_t>(index >> 24);
    be[1] = static_cast<uint8_t>(index >> 16);
    be[2] = static_cast<uint8_t>(index >> 8);
    be[3] = static_cast<uint8_t>(index);
    if (vx_hmac_sm3(pass, passphrase.size(), first.data(), first.size(), u) != 1) LibraryMissing("HMAC-SM3");
    std::copy(u, u + kDigestSize, acc);
    for (int64_t j = 2; j <= iterations; j++) {
      if (vx_hmac_sm3(pass, passphrase.size(), u, kDigestSize, u) != 1) LibraryMissing("HMAC-SM3");
      for (size_t k = 0; k < kDigestSize; k++) acc[k] ^= u[k];
    }
    size_t take = std::min<size_t>(kDigestSize, n - done);
    std::copy(acc, acc + take, out.data() + done);
    done += take;
  }
  vx_zero(u, sizeof u);
  vx_zero(acc, sizeof acc);
  return out;
}

Status RandomFill(uint8_t* buf, size_t n) {
  if (n == 0) return Ok();
  if (vx_rand(buf, n) != 1) return Fail("crypto: rand_bytes failed");
  return Ok();
}

Result<SecretBytes> RandomKey() {
  SecretBytes key(kKeySize);
  if (auto st = RandomFill(key.data(), key.size()); !st) return Fail(st.error());
  return key;
}

void Zero(void* buf, size_t n) { vx_zero(buf, n); }

bool ValidIters(int64_t iterations) { return iterations >= 1 && iterations <= 5'000'000; }

Result<std::string> SM4EncryptRaw(std::string_view key, std::string_view plaintext) {
  SecretBytes sm4_key = DeriveKey(key, kLabelSM4Key, 16);
  size_t ct_len = 16 * (plaintext.size() / 16 + 1);
  std::string out(16 + ct_len, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (auto st = RandomFill(p, 16); !st) return Fail(st.error());
  size_t written = ct_len;
  int rc = vx_sm4_cbc_enc(sm4_key.data(), p, Bytes(plaintext), plaintext.size(), p + 16, &written);
  if (rc != 1) return Fail(Errorf("crypto: sm4 encrypt rc=%d", rc));
  out.resize(16 + written);
  return out;
}

Result<std::string> SM4DecryptRaw(std::string_view key, std::string_view data) {
  if (data.size() < 32) return Fail(ErrShort);
  SecretBytes sm4_key = DeriveKey(key, kLabelSM4Key, 16);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size() - 16;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t written = n;
  int rc = 0;
  constexpr size_t kPiece = 256 << 10;  // whole blocks
  if (n < 4 * kPiece || n % 16 != 0) {
    rc = vx_sm4_cbc_dec(sm4_key.data(), p, p + 16, n, o, &written);
  } else {
    // A CBC block decrypts from its own and the previous ciphertext block, so a large
    // body decrypts in pieces on the worker pool; the last piece checks the padding.
    const size_t pieces = (n + kPiece - 1) / kPiece;
    auto st = ForEachIndex(pieces, [&](size_t i) -> Status {
      size_t off = i * kPiece, len = std::min(kPiece, n - off);
      const uint8_t* iv = p + off;  // the block before the piece (the IV for the first)
      int ok = i + 1 < pieces ? vx_sm4_cbc_blocks(0, sm4_key.data(), iv, p + 16 + off, len, o + off)
                              : vx_sm4_cbc_dec(sm4_key.data(), iv, p + 16 + off, len, o + off, &len);
      if (ok != 1) return Fail("crypto: sm4 decrypt");
      if (i + 1 == pieces) written = off + len;
      return Ok();
    });
    rc = st ? 1 : 0;
    if (!st) vx_zero(o, n);
  }
  if (rc != 1) return Fail(Errorf("crypto: sm4 decrypt rc=%d", rc));
  out.resize(written);
  return out;
}

bool MACEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char sink = diff;
  return sink == 0;
}

}  // namespace varnox::crypto
