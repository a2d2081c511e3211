#include "platform/tools_testing.h"

#include "platform/tools_internal.h"

namespace varnox::platform {

void SetToolPathForTest(Tool t, const std::string& path) {
  auto& o = toolOverrides();
  std::lock_guard lk(o.mu);
  o.path[static_cast<size_t>(t)] = path;
}

}  // namespace varnox::platform
