#include "crypto/envelope.h"

#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/labels.h"

namespace varnox::crypto {
namespace {

constexpr size_t kMacSize = 32;
constexpr size_t kFixed = 18 + kMacSize;  // header without salt, C field, MAC

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t GetU32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string EnvelopeMAC(std::string_view kek, std::string_view covered) {
  SecretBytes mac_key = DeriveKey(kek, kLabelEnvelopeMAC, 32);
  return HMACSM3(mac_key.view(), covered);
}

// Header checks shared by the reader and the header view; on success *wrapped_len is C.
Result<EnvelopeHeader> CheckHeader(std::string_view env, uint32_t* wrapped_len) {
  if (env.size() <= 48) return Fail(ErrShort);
  if (env.substr(0, 6) != kEnvelopeMagic || env[6] != '\0') return Fail(ErrMagic);
  uint8_t version = static_cast<uint8_t>(env[7]);
  if (version != 1) return Fail(Errorf("crypto: 不支持的信封版本 %d", version));
  uint32_t iters = GetU32(env, 9);
  if (!ValidIters(iters)) return Fail(Errorf("crypto: 信封 KDF 迭代数异常: %d", iters));
  size_t salt_len = static_cast<uint8_t>(env[13]);
  if (env.size() - kMacSize < salt_len + 18) return Fail(ErrShort);
  uint32_t c = GetU32(env, 14 + salt_len);
  if (env.size() != static_cast<uint64_t>(c) + salt_len + kFixed) return Fail(ErrShort);
  *wrapped_len = c;
  return EnvelopeHeader{static_cast<uint8_t>(env[8]), iters, std::string(env.substr(14, salt_len))};
}

}  // namespace

Result<std::string> WrapEnvelope(std::string_view key, std::string_view kek, uint8_t kind, uint32_t iterations,
                                 std::string_view salt) {
  if (key.size() != kKeySize || kek.size() != kKeySize) return Fail("crypto: 密钥长度必须为 32");
  if (salt.size() > 255) return Fail("crypto: salt 过长");
  auto wrapped = SM4EncryptRaw(kek, key);
  if (!wrapped) return Fail(wrapped.error());
  std::string out;
  out.reserve(kFixed + salt.size() + wrapped->size());
  out.append(kEnvelopeMagic);
  out += '\0';
  out += '\x01';
  out += static_cast<char>(kind);
  PutU32(out, iterations);
  out += static_cast<char>(salt.size());
  out.append(salt);
  PutU32(out, static_cast<uint32_t>(wrapped->size()));
  out.append(*wrapped);
  out.append(EnvelopeMAC(kek, out));
  return out;
}

Result<EnvelopeHeader> ReadEnvelopeHeader(std::string_view envelope) {
  uint32_t c = 0;
  return CheckHeader(envelope, &c);
}

Result<UnwrappedKey> UnwrapEnvelope(std::string_view envelope, std::string_view kek) {
  uint32_t c = 0;
  auto header = CheckHeader(envelope, &c);
  if (!header) return Fail(header.error());
  size_t covered = envelope.size() - kMacSize;
  if (!MACEqual(EnvelopeMAC(kek, envelope.substr(0, covered)), envelope.substr(covered))) return Fail(ErrMAC);
  auto plain = SM4DecryptRaw(kek, envelope.substr(18 + header->salt.size(), c));
  if (!plain) return Fail(plain.error());
  SecretBytes key(*plain);
  Zero(*plain);
  if (key.size() != kKeySize) return Fail("crypto: 解出密钥长度错误");
  return UnwrappedKey{std::move(key), header->kind, header->iterations, std::move(header->salt)};
}

}  // namespace varnox::crypto
