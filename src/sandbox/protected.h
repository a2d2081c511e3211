// The paths every generated profile closes: the vault roots, credentials, personal files,
// other agents' vendor keys (read and write), and the places through which code can be made
// to run later (write). Rebuilt on every call from the home directory given; nothing cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnox::sandbox {

struct denyEntry {
  std::string Path;   // home, vault root or work directory joined with fixed components
  bool File = false;  // a single file rather than a directory (informational)
  std::string Why;    // written into the profile as the row's comment
};

// The home root, home/.varnox, then each extra root; empty ones and those whose canonical
// form repeats an earlier one are skipped; each kept in its written form.
std::vector<std::string> vaultRoots(std::string_view home, const std::vector<std::string>& extra);

// One entry per vault root, then the 83 fixed rows below the home directory.
std::vector<denyEntry> denyReadWritePaths(std::string_view home, const std::vector<std::string>& extra);

// Fifteen rows below the home directory, then two below the work directory unless it is "".
std::vector<denyEntry> denyWritePaths(std::string_view home, std::string_view workdir);

inline constexpr size_t kFixedReadWriteRows = 83;

}  // namespace varnox::sandbox
