// Fixed DeriveKey labels of this package, one per purpose; writers and readers must agree, so
// changing a value makes every stored file unreadable. Widths are part of the formats.
#pragma once

#include <string_view>

namespace varnox::crypto {

inline constexpr std::string_view kLabelSM4Key = "varnox-sm4-key-v01";            // SM4 layer
inline constexpr std::string_view kLabelEnvelopeMAC = "varnox-envelope-mac-v01";  // VXKEY3 MAC
inline constexpr std::string_view kLabelFileMAC = "varnox-file-mac-v01";          // VXENC3 MAC

static_assert(kLabelSM4Key.size() == 18);
static_assert(kLabelEnvelopeMAC.size() == 23);
static_assert(kLabelFileMAC.size() == 19);

}  // namespace varnox::crypto
