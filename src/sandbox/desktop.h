// Small operations around the desktop of a sandboxed agent: whether this process holds the
// Screen Recording permission (so every child it starts could capture other windows), and
// the bundle identifier of the app that contains an executable (its GUI profile may register
// the app's own Mach services). The doctor and the GUI launcher call them.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace varnox::sandbox {

// ("granted" | "denied" | "unknown", detail); never fails.
std::pair<std::string, std::string> ScreenRecordingProbe();

// Whether the PNG at path has content: a short text, or "" when it cannot be read.
std::string blankInfo(const std::string& png_path);

Result<std::string> BundleIDForExecutable(const std::string& path);

}  // namespace varnox::sandbox
