// The parts of tools.h that only this package and its test hooks reach.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "platform/tools.h"

namespace varnox::platform {

inline constexpr size_t kToolCount = 17;

// Per-tool paths that ToolPath returns instead of the table's (empty: the table's). Nothing
// in the program sets them; tools_testing.cpp does for the tests.
struct ToolOverrides {
  std::mutex mu;
  std::array<std::string, kToolCount> path;
};
ToolOverrides& toolOverrides();

}  // namespace varnox::platform
