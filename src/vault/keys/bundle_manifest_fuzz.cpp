// Fuzzes the bundle manifest reader: any bytes either fail or give a manifest whose JSON reads
// back to the same files and digest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/keys/bundle_internal.h"

using namespace varnox;
using namespace varnox::vault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ParseBundleManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto back = ParseBundleManifest(JsonCompact(m->ToJson()));
  if (!back || back->Files != m->Files || back->Digest != m->Digest ||
      BundleDigest(back->Files) != BundleDigest(m->Files))
    std::abort();
  return 0;
}
