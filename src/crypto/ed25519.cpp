#include "crypto/ed25519.h"

#include <cstring>

#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

Result<Ed25519KeyPair> Ed25519Generate() {
  Ed25519KeyPair kp{SecretBytes(kEd25519SeedSize), std::string(kEd25519PublicSize, '\0')};
  if (vx_ed25519_keygen(kp.seed.data(), reinterpret_cast<uint8_t*>(kp.pub.data())) != 1)
    return Fail("crypto: ed25519 keygen failed");
  return kp;
}

Result<SecretBytes> Ed25519PrivateFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail("crypto: ed25519 seed must be 32 bytes");
  SecretBytes priv(kEd25519PrivateSize);
  std::memcpy(priv.data(), seed.data(), kEd25519SeedSize);
  if (vx_ed25519_public(priv.data(), priv.data() + kEd25519SeedSize) != 1)
    return Fail("crypto: ed25519 public key failed");
  return priv;
}

Result<std::string> Ed25519Sign(const SecretBytes& priv, std::string_view message) {
  if (priv.size() != kEd25519PrivateSize && priv.size() != kEd25519SeedSize)
    return Fail("crypto: ed25519 private key must be 64 bytes");
  std::string sig(kEd25519SignatureSize, '\0');
  if (vx_ed25519_sign(priv.data(), Bytes(message), message.size(), reinterpret_cast<uint8_t*>(sig.data())) != 1)
    return Fail("crypto: ed25519 sign failed");
  return sig;
}

Status Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != kEd25519PublicSize || sig.size() != kEd25519SignatureSize)
    return Fail("crypto: ed25519 key or signature of wrong size");
  if (vx_ed25519_verify(Bytes(pub), Bytes(message), message.size(), Bytes(sig)) != 1)
    return Fail("crypto: ed25519 verify failed");
  return Ok();
}

}  // namespace varnox::crypto
