#include "platform/screen_store.h"

#include "platform/standin_control.h"

namespace varnox::platform {

std::string ScreenDir() { return StandinStoreDir(kScreenDirEnv, "screencapture"); }

}  // namespace varnox::platform
