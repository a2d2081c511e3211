// The home root of varnox, under which every stored file lives (vault paths, gateway files,
// the configuration container's key file, the keychain ACL registry, leak roots).
#pragma once

#include <string>

namespace varnox::vxault {

// VARNOX_ROOT exactly as given when set and not empty, else $HOME/.varnox (the relative
// ".varnox" when HOME is empty).
std::string Root();

}  // namespace varnox::vxault
