// The platform's sandbox launcher: starts sandbox-exec on a profile with a command. The
// profile never touches the file system: it goes to sandbox-exec as "-f /dev/fd/3", a sealed
// memory file, so no other process can rewrite it between writing and reading. The child
// gets no descriptor of ours above 2 (network listeners are not close-on-exec). This build
// (sandbox_launcher_linux.cpp) makes the file with memfd_create and seals and closes the rest
// with close_range; the macOS counterpart is sandbox_launcher_macos.cpp.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::platform {

struct SandboxLaunch {
  std::string profile;            // SBPL text
  std::vector<std::string> argv;  // the command under sandbox-exec
  std::string cwd;                // the child's working directory
  std::vector<std::string> env;   // the child's whole environment, "K=V"
  bool new_group = false;         // put the child into a process group of its own
};

// Starts the child; fails when the profile cannot be sealed or the child not be forked.
Result<pid_t> StartSandboxed(const SandboxLaunch& launch);

// Waits for a child of StartSandboxed: its exit status, or -1 when a signal ended it.
Result<int> WaitSandboxed(pid_t pid);

// Replaces this process by sandbox-exec with the profile on its command line ("-p"); returns
// only when that fails.
Status ExecSandboxedProfileText(const std::string& profile, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env);

// The entries of env that name a stand-in's store directory (VARNOX_STANDIN_*_DIR): a
// sandboxed child must reach the same stores as its parent, so they survive scrubbing.
std::vector<std::string> StandinStoreEntries(const std::vector<std::string>& env);

}  // namespace varnox::platform
