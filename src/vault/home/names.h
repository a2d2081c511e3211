// What a project may be called. A project name names one directory under vault/, one
// workspace under plain/, one lock file and one key record, so every vault operation that
// takes a name from outside checks it here first.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace varnox::vault {

// Refuses empty, ".", "..", names with "/", "\" or "..", names with a NUL byte, and names
// that would share a place with the store's own files: a leading "." (.trash, .staging,
// .varnox-* markers), a ".key" ending (the marker of "p.key" is the session key file of
// "p") and "keys" (the registry's lock file). The last two ignore letter case, as the
// default macOS file system does. Names longer than kMaxProjectNameBytes are refused too.
Status ValidateProjectID(std::string_view name);

// The longest name the store derives from a project name is a quarantine batch folder,
// "ttl-settle-failed-<project>-<yyyymmdd-hhmmss.mmm>"; every derived name must fit in one
// file-name component (255 bytes), so a project name may have at most this many bytes.
inline constexpr size_t kMaxProjectNameBytes =
    255 - (sizeof("ttl-settle-failed-") - 1) - (sizeof("-yyyymmdd-hhmmss.mmm") - 1);
static_assert(kMaxProjectNameBytes == 217);

}  // namespace varnox::vault
