// The sealed configuration container (magic VXVE1): small files sealed with SM4-CBC and
// HMAC-SM3 under a key of this installation, so that they are unreadable and tamper-evident
// outside it. The gateway seals its upstreams, providers and price overrides; containment
// seals quarantined copies. The installation key is kept in the keychain (service "varnox",
// account "vxve1-key"), or in <root>/.vxve1-key where the keychain is not used. Format:
// FORMAT.md beside this header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vxve1 {

Result<std::string> Seal(std::string_view data);
Result<std::string> Open(std::string_view container);
// At least 7 bytes that begin with the magic. A reader treats anything else as plain text.
bool IsSealed(std::string_view data);
// What readers of sealed configuration files do: Open a container, return plain data as it is.
Result<std::string> OpenOrPlain(std::string_view data);

}  // namespace varnox::vxve1
