// The running program's own file and its replacement by another image: the agent command's
// clean restart runs itself again, and the tool table finds the stand-ins beside the program.
// This build reads the kernel's record (self_exe_linux.cpp, /proc/self/exe); the macOS
// counterpart is self_exe_macos.cpp (_NSGetExecutablePath).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::platform {

// The absolute path of the running executable; when the kernel does not say, argv0 made
// absolute against the working directory; empty when neither gives one.
std::string ExecutablePath(const char* argv0 = nullptr);

// Replaces the process with path (argv, exactly env); returns only when that failed.
Error ReplaceProcess(const std::string& path, char** argv, const std::vector<std::string>& env);

}  // namespace varnox::platform
