// Identity of the parent process: its process ID and the path of the program it runs.
// The app-parent check (grant) asks this seam instead of naming a tool or /proc itself. Here
// (parent_process_linux.cpp) it reads /proc; on macOS its counterpart asks proc_pidpath and
// sysctl(KERN_PROCARGS2).
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::platform {

// The parent's process ID as the kernel reports it (0 or less when there is none).
pid_t ParentPID();

// The absolute path of the executable that process pid runs, as the kernel records it.
// Linux reads the /proc/<pid>/exe link (a name given through argv[0] cannot forge it);
// an executable that was deleted or replaced since it started is refused.
Result<std::string> ProcessExecutablePath(pid_t pid);

// The command line (argv) that process pid runs; fails when there is no such process.
Result<std::vector<std::string>> ProcessCommandLine(pid_t pid);

}  // namespace varnox::platform
