// SHA-256 for the formats outside the SM family: the file manifests of app bundles and the
// release feed's archive digest. Goes through the vx_ wrapper layer like every primitive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::crypto {

struct vx_sha256_ctx;

// The 32-byte digest of data.
std::string SHA256(std::string_view data);

// A digest fed in pieces: Update any number of times, then Finish once.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest of everything fed.
  std::string Finish();

 private:
  vx_sha256_ctx* ctx_;
};

}  // namespace varnox::crypto
