// Atomic replacement of a file: readers see the old contents or the new ones, never a part.
// Every state and key file of the vault, the gateway's token file, the agent configuration
// files and the grant store are written through WriteFile.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace varnox::atomicfile {

// Writes data to a fresh ".tmp-*" file beside path (the directory is created 0700 when
// missing), sets mode, syncs, renames it over path and syncs the directory. On failure the
// temporary file is removed and the target is untouched. No locks: the last rename wins.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace varnox::atomicfile
