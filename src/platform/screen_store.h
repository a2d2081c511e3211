// The screen as the Linux screencapture stand-in sees it: a store directory (standin_control.h,
// moved by VARNOX_STANDIN_SCREENCAPTURE_DIR) whose file "state" holds the Screen Recording
// permission of the account: "denied" (also when absent), "granted" (a multi-coloured
// screen) or "granted-blank" (one colour, as a sleeping display gives); hang-seconds makes
// the tool wait as if on a permission dialog.
#pragma once

#include <string>

namespace varnox::platform {

inline constexpr char kScreenDirEnv[] = "VARNOX_STANDIN_SCREENCAPTURE_DIR";
inline constexpr char kScreenStateFile[] = "state";

std::string ScreenDir();

}  // namespace varnox::platform
