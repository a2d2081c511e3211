// Fuzzes the key envelope reader: arbitrary envelopes under a fixed KEK, the passphrase
// reader's path (header first, then a PBKDF2-derived KEK), and wrap/unwrap round trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/envelope.h"

using namespace varnox;
using namespace varnox::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string kek(32, 'E');
  switch (data[0] % 3) {
    case 0: {
      auto u = UnwrapEnvelope(in, kek);
      if (u && u->key.size() != 32) std::abort();
      break;
    }
    case 1: {
      auto h = ReadEnvelopeHeader(in);
      // Derivation cost follows the header; keep it small so fuzzing stays fast.
      if (!h || h->iterations > 16) break;
      SecretBytes derived = PBKDF2SM3("pw", h->salt, h->iterations, 32);
      (void)UnwrapEnvelope(in, derived.view());
      break;
    }
    default: {
      if (in.size() < 64) break;
      std::string_view key = in.substr(0, 32), k = in.substr(32, 32), salt = in.substr(64);
      auto e = WrapEnvelope(key, k, static_cast<uint8_t>(size), static_cast<uint32_t>(size), salt);
      if (salt.size() > 255) {
        if (e) std::abort();
        break;
      }
      if (!e) std::abort();
      auto u = UnwrapEnvelope(*e, k);
      if (size >= 1 && size <= 5'000'000) {
        if (!u || u->key.view() != key || u->salt != salt) std::abort();
      }
      break;
    }
  }
  return 0;
}
