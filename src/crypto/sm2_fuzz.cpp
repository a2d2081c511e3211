// Fuzzes the SM2 parsers with DER and raw inputs: ciphertexts, private keys for raw
// decryption, raw and DER public keys, and signatures of both forms.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/sm2.h"

using namespace varnox;
using namespace varnox::crypto;

namespace {

struct Fixture {
  std::string dir, priv, pub, raw_pub, ciphertext, za_sig;
  std::string scalar = std::string(31, '\0') + "\x07";  // d = 7, a valid private value
  std::string dgst = SM3("digest");
  Fixture() {
    char tmpl[] = "/tmp/vx-sm2-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    priv = dir + "/k.key";
    pub = dir + "/k.pub";
    if (!SM2KeygenPEM(priv, pub, "pw")) std::abort();
    raw_pub = *SM2PublicRawFromPEM(priv, "pw");
    ciphertext = *SM2EncryptPEM(pub, "a 32-byte data key for the fuzz");
    za_sig = *SM2SignPEMZA(priv, "pw", "message");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& f = F();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:  // ciphertext under a raw scalar key
      (void)SM2DecryptRaw(f.scalar, in);
      break;
    case 1:  // private key bytes (DER or 32 raw bytes)
      (void)SM2DecryptRaw(in, f.ciphertext);
      break;
    case 2:  // public key bytes (65, 64 or DER)
      (void)SM2VerifyRawPubZA(in, "message", f.za_sig);
      break;
    case 3:  // ZA signature
      (void)SM2VerifyRawPubZA(f.raw_pub, "message", in);
      break;
    default:  // digest signature; the key file is public, so no PBKDF2 per run
      (void)SM2VerifyPEM(f.pub, f.dgst, in);
      break;
  }
  return 0;
}
