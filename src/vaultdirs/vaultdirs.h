// The twelve top-level directories of the varnox home and where they lie. The vault creates
// and tightens them (vault::Paths::Ensure, TightenExisting); the upload doctor lists the
// existing ones to report directories open to group or others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnox::vaultdirs {

// vault, plain, audit, control, quarantine, seal, keystore, gateway, run, backups, hashes,
// logs — in this fixed order.
const std::vector<std::string>& Names();

// The root itself, then the root joined with each top directory name, in the order above.
std::vector<std::string> Top(std::string_view root);

// The entries of Top(root) that exist and are directories (symbolic links followed).
std::vector<std::string> Existing(std::string_view root);

}  // namespace varnox::vaultdirs
