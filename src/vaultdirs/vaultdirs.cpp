#include "vaultdirs/vaultdirs.h"

#include <sys/stat.h>

#include "base/filepath.h"

namespace varnox::vaultdirs {

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "vault",    "plain",   "audit", "control", "quarantine", "seal",
      "keystore", "gateway", "run",   "backups", "hashes",     "logs",
  };
  return names;
}

std::vector<std::string> Top(std::string_view root) {
  std::vector<std::string> out;
  out.reserve(Names().size() + 1);
  out.emplace_back(root);
  for (const auto& name : Names()) out.push_back(filepath::Join({root, name}));
  return out;
}

std::vector<std::string> Existing(std::string_view root) {
  std::vector<std::string> out;
  for (auto& p : Top(root)) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace varnox::vaultdirs
