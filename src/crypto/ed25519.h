// Ed25519 (RFC 8032, pure: no pre-hash, no context) over raw keys, for the release feed's
// signatures. A private key is the 32-byte seed; its 64-byte expanded form is the seed
// followed by the public key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519PrivateSize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  SecretBytes seed;  // 32 bytes
  std::string pub;   // 32 bytes
};

// A new pair from the system's secure random source.
Result<Ed25519KeyPair> Ed25519Generate();
// The 64-byte private key (seed || public key) of a 32-byte seed.
Result<SecretBytes> Ed25519PrivateFromSeed(std::string_view seed);
// The 64-byte signature of message; priv is the 64-byte private key (or the 32-byte seed).
Result<std::string> Ed25519Sign(const SecretBytes& priv, std::string_view message);
// Success when sig (64 bytes) is pub's (32 bytes) signature of message.
Status Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig);

}  // namespace varnox::crypto
