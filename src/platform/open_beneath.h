// Opening a file beneath a directory descriptor without ever leaving it: no symbolic link is
// followed on any component, no ".." climbs out, an absolute path is refused. The project
// API writes the files an agent asks for this way, since the agent can plant links in the
// workspace while the API (unsandboxed) writes. On Linux (open_beneath_linux.cpp) this is
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on macOS a walk of the components with
// openat(O_NOFOLLOW).
#pragma once

#include <string_view>

#include "base/error.h"

namespace varnox::platform {

// Opens rel beneath dirfd with the open flags (O_CLOEXEC is added) and mode for O_CREAT.
// Returns the descriptor; the error carries the OS's reason (ELOOP for a link on the way,
// EXDEV for an escape).
Result<int> OpenBeneath(int dirfd, std::string_view rel, int flags, int mode = 0);

}  // namespace varnox::platform
