#include "grant/parent_app_testing.h"

#include <utility>

#include "grant/parent_app_internal.h"

namespace varnox::grant {

void SetAcceptedBundlePrefixesForTest(std::vector<std::string> prefixes) {
  auto& st = appCheckState();
  std::lock_guard lk(st.mu);
  st.prefixes = std::move(prefixes);
}

void ResetVerdictCacheForTest() {
  auto& st = appCheckState();
  std::lock_guard lk(st.mu);
  st.verdicts.clear();
}

}  // namespace varnox::grant
