// Test hooks of the tool table (test targets only: vx_platform_testing).
#pragma once

#include <string>

#include "platform/tools.h"

namespace varnox::platform {

// ToolPath(t) returns path until reset (empty path resets).
void SetToolPathForTest(Tool t, const std::string& path);

}  // namespace varnox::platform
