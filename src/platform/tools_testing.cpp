#include "platform/tools_testing.h"

#include <array>
#include <mutex>

#include "platform/tools_internal.h"

namespace varnox::platform {
namespace {

struct ToolOverrides {
  std::mutex mu;
  std::array<std::string, kToolCount> path;
};

ToolOverrides& overrides() {
  static ToolOverrides o;
  return o;
}

std::string overridden(Tool t) {
  auto& o = overrides();
  std::lock_guard lk(o.mu);
  return o.path[static_cast<size_t>(t)];
}

}  // namespace

void SetToolPathForTest(Tool t, const std::string& path) {
  auto& o = overrides();
  {
    std::lock_guard lk(o.mu);
    o.path[static_cast<size_t>(t)] = path;
  }
  toolPathHook().store(&overridden);
}

}  // namespace varnox::platform
