// The named steps of lock, work start, settle, backups and the reaper where a test build of the
// program may stop the process (base/fault.h); the shipped program passes them by.
#pragma once

#include <string_view>

#include "base/fault.h"

namespace varnox::vault {

inline void crashPoint(std::string_view name) { (void)fault::Step("crash-point", name); }

}  // namespace varnox::vault
