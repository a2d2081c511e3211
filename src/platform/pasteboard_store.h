// The account's general pasteboard, as the Linux stand-ins of pbcopy and pbpaste keep it:
// one file <dir>/contents (mode 0600, replaced through the atomic file write) in the store
// directory of standin_control.h, which moves with VARNOX_STANDIN_PASTEBOARD_DIR. The
// control files fail-write and hang-seconds apply to pbcopy (and hang-seconds to pbpaste).
// On macOS the pasteboard is the system's and only the tools touch it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::platform {

inline constexpr char kPasteboardDirEnv[] = "VARNOX_STANDIN_PASTEBOARD_DIR";

std::string PasteboardDir();
// Replaces the contents (empty data empties the pasteboard).
Status WritePasteboard(const std::string& dir, std::string_view data);
// The contents; empty when nothing was ever copied.
Result<std::string> ReadPasteboard(const std::string& dir);

}  // namespace varnox::platform
