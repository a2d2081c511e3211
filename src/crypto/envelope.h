// KeyEnvelope (VXKEY3): a 32-byte key wrapped under a 32-byte key-encryption key, with the
// header fields (kind, PBKDF2 iteration count, salt) a passphrase reader needs to derive that
// KEK first. Holds the master key (master.vxk) and every project data key (dek.env); the
// vault's key handling writes and opens it. Layout: FORMATS.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::crypto {

inline constexpr std::string_view kEnvelopeMagic = "VXKEY3";

struct EnvelopeHeader {
  uint8_t kind = 0;
  uint32_t iterations = 0;
  std::string salt;
};

struct UnwrappedKey {
  SecretBytes key;  // 32 bytes
  uint8_t kind = 0;
  uint32_t iterations = 0;
  std::string salt;
};

// key and kek: 32 bytes each ("crypto: 密钥长度必须为 32"); salt at most 255 bytes
// ("crypto: salt 过长"). A fresh IV every call.
Result<std::string> WrapEnvelope(std::string_view key, std::string_view kek, uint8_t kind, uint32_t iterations,
                                 std::string_view salt);

// Checks length, magic, version, iteration count, field lengths and MAC in that order;
// ErrShort, ErrMagic or ErrMAC for damaged, foreign or wrong-KEK envelopes.
Result<UnwrappedKey> UnwrapEnvelope(std::string_view envelope, std::string_view kek);

// The header fields, with every check of UnwrapEnvelope that comes before the MAC (so a
// passphrase reader can derive the KEK); the MAC is not checked here.
Result<EnvelopeHeader> ReadEnvelopeHeader(std::string_view envelope);

}  // namespace varnox::crypto
