#include "vxault/vxault.h"
#include "base/settings.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace varnox::vxault {
namespace {

std::string rootOf(const std::optional<std::string>& root, const char* home) {
  if (root && !root->empty()) return *root;
  if (!home || !*home) return ".varnox";
  // Joined as a clean path, the way the home directory is named in messages.
  return (std::filesystem::path(home) / ".varnox").lexically_normal().string();
}

bool same(const char* now, const std::optional<std::string>& then) { return now ? then && *then == now : !then; }

}  // namespace

std::string Root() {
  // Asked for on every gateway request and record: the last answer is kept per thread with the
  // two variables it came from, and made again whenever either differs.
  thread_local struct {
    bool valid = false;
    std::optional<std::string> root, home;
    std::string value;
  } last;
  const char* root = settings::Raw(settings::kRoot);
  const char* home = std::getenv("HOME");
  if (!last.valid || !same(root, last.root) || !same(home, last.home)) {
    last.root = root ? std::optional<std::string>(root) : std::nullopt;
    last.home = home ? std::optional<std::string>(home) : std::nullopt;
    last.value = rootOf(last.root, home);
    last.valid = true;
  }
  return last.value;
}

}  // namespace varnox::vxault
