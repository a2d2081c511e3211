// What a project may be called. A project name names one directory under vault/, one
// workspace under plain/, one lock file and one key record, so every vault operation that
// takes a name from outside checks it here first.
#pragma once

#include <string_view>

#include "base/error.h"

namespace varnox::vault {

// Refuses empty, ".", "..", names with "/", "\" or "..", names with a NUL byte, and names
// that would share a place with the store's own files: a leading "." (.trash, .staging,
// .varnox-* markers), a ".key" ending (the marker of "p.key" is the session key file of
// "p") and "keys" (the registry's lock file). The last two ignore letter case, as the
// default macOS file system does.
Status ValidateProjectID(std::string_view name);

}  // namespace varnox::vault
