#include "crypto/sha256.h"

#include "crypto/internal.h"
#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  if (vx_sha256(Bytes(data), data.size(), reinterpret_cast<uint8_t*>(out.data())) != 1)
    internal::LibraryMissing("SHA-256");
  return out;
}

SHA256Stream::SHA256Stream() : ctx_(vx_sha256_new()) {
  if (!ctx_) internal::LibraryMissing("SHA-256");
}

SHA256Stream::~SHA256Stream() { vx_sha256_free(ctx_); }

void SHA256Stream::Update(std::string_view data) {
  if (vx_sha256_update(ctx_, Bytes(data), data.size()) != 1) internal::LibraryMissing("SHA-256");
}

std::string SHA256Stream::Finish() {
  std::string out(32, '\0');
  if (vx_sha256_final(ctx_, reinterpret_cast<uint8_t*>(out.data())) != 1) internal::LibraryMissing("SHA-256");
  return out;
}

}  // namespace varnox::crypto
