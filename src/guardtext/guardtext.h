// The text of the guard page `.varnox-guard.md`: the rules for coding agents that ingest
// writes into every locked source folder and work start into every workspace. Its rule
// block is also the gateway's guard prompt, so both say the same thing.
#pragma once

#include <string>
#include <string_view>

namespace varnox::guardtext {

// The tag line every guard text begins with.
inline constexpr std::string_view kGuardMarker = "[Varnox 文件边界]";

// The nine-line rule block, starting with kGuardMarker, each line ending in "\n".
std::string_view RuleBlock();

// The whole page: heading and intro, the project line when project is not empty, the
// workspace line when dir is not empty (workspaces only), the export rule, a rule, the
// rule block and one final line break.
std::string GuardPage(std::string_view project, std::string_view dir = {});

}  // namespace varnox::guardtext
