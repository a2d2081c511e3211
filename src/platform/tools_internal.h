// The parts of tools.h that only this package and its test hooks reach.
#pragma once

#include <atomic>
#include <string>

#include "platform/tools.h"

namespace varnox::platform {

inline constexpr size_t kToolCount = 17;

// Asked first by ToolPath: a path for the tool, or empty for the table's. Nothing in the
// program sets one; tools_testing.cpp installs its override table here for the tests.
using ToolPathHook = std::string (*)(Tool);
std::atomic<ToolPathHook>& toolPathHook();

}  // namespace varnox::platform
