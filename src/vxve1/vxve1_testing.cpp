#include "vxve1/vxve1_testing.h"

#include "vxve1/keys.h"

namespace varnox::vxve1 {

void ForgetKeyForTest() {
  auto& cache = keyCache();
  std::lock_guard lk(cache.mu);
  delete cache.key.exchange(nullptr);
}

}  // namespace varnox::vxve1
