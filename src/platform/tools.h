// The one table of external tool paths. On macOS these are the system's own tools; on this
// Linux build the macOS-only tools are stand-in programs that the project builds into
// <build>/standin/ (see src/platform/standin/), found beside the program's own folder or in
// VARNOX_STANDIN_DIR. Tests may point a tool at a test copy in-process (tools_testing.h,
// linked into test targets only); nothing outside this package names a tool path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnox::platform {

enum class Tool {
  Security,       // /usr/bin/security
  SandboxExec,    // /usr/bin/sandbox-exec
  Codesign,       // /usr/bin/codesign
  Pbcopy,         // /usr/bin/pbcopy
  Pbpaste,        // /usr/bin/pbpaste
  Screencapture,  // /usr/sbin/screencapture
  Plutil,         // /usr/bin/plutil
  Osascript,      // /usr/bin/osascript
  Xattr,          // /usr/bin/xattr
  Tar,            // /usr/bin/tar
  Ps,             // /bin/ps
  Pgrep,          // /usr/bin/pgrep
  Lsof,           // /usr/sbin/lsof
  Nc,             // /usr/bin/nc
  Sh,             // /bin/sh
  Cat,            // /bin/cat
  Touch,          // /usr/bin/touch
};

// Absolute path of the tool on this platform.
std::string ToolPath(Tool t);
// Where this build's stand-in programs are: VARNOX_STANDIN_DIR when set, else the folder
// "standin" beside the one that holds the running program (<build>/bin/varnox gives
// <build>/standin).
std::string StandinDir();
// The macOS path of the tool, as messages and generated sandbox profiles name it.
std::string MacToolPath(Tool t);
// The tool whose macOS path is path, if any.
std::optional<Tool> ToolForMacPath(std::string_view path);

// The system trust bundle file (/etc/ssl/cert.pem on macOS).
std::string SystemCertBundlePath();

}  // namespace varnox::platform
