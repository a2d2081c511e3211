// Fuzzes the SM4 layer's decryption (padding check included) under a fixed and under an
// input-chosen key, and checks encrypt/decrypt round trips.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/vx.h"

using namespace varnox::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = SM4DecryptRaw("fixed key", in);
      if (r && r->size() > in.size() - 17) std::abort();
      break;
    }
    case 1: {
      // Raw wrapper: key and IV from the input, so any final block reaches the padding check.
      if (in.size() < 32) break;
      const auto* p = reinterpret_cast<const uint8_t*>(in.data());
      std::string out(in.size() - 32, '\0');
      size_t n = out.size();
      int rc = vx_sm4_cbc_dec(p, p + 16, p + 32, in.size() - 32, reinterpret_cast<uint8_t*>(out.data()), &n);
      if (rc == 1 && (n > out.size() || out.size() - n < 1 || out.size() - n > 16)) std::abort();
      break;
    }
    default: {
      auto ct = SM4EncryptRaw(in.substr(0, std::min<size_t>(in.size(), 8)), in);
      if (!ct || ct->size() != 16 + 16 * (in.size() / 16 + 1)) std::abort();
      auto back = SM4DecryptRaw(in.substr(0, std::min<size_t>(in.size(), 8)), *ct);
      if (!back || *back != in) std::abort();
      break;
    }
  }
  return 0;
}
