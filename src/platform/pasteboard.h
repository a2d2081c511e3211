// Emptying the system pasteboard, so that no workspace text stays on it after a settle.
// The vault's settle calls ClearPasteboard once after every successful settle and ignores
// its result. It runs pbcopy, on macOS the system's and here the stand-in that keeps the
// pasteboard of pasteboard_store.h.
#pragma once

#include "base/error.h"

namespace varnox::platform {

// Runs pbcopy with empty standard input; its failure (start, exit status, or no answer
// within 10 seconds) as an error, none on success.
Status ClearPasteboard();

}  // namespace varnox::platform
