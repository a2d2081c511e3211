#include "vxault/vxault.h"
#include "base/settings.h"

#include <cstdlib>
#include <filesystem>

namespace varnox::vxault {

std::string Root() {
  if (auto root = settings::Value(settings::kRoot); !root.empty()) return root;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".varnox";
  // Joined as a clean path, the way the home directory is named in messages.
  return (std::filesystem::path(home) / ".varnox").lexically_normal().string();
}

}  // namespace varnox::vxault
