// Sandboxed runs: a command started under the profile of its options through the platform's
// sandbox launcher, with a umask-077 shell in front and the scrubbed environment (secrets
// removed, the options' Env laid over it). Agent runs, the sandbox command and every doctor
// probe use Run; the GUI launcher uses StartGroup.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/profile.h"

namespace varnox::sandbox {

// The command's exit status (0 on success, -1 when a signal ended it), or the error when it
// could not be started (the caller reports status 1). A non-zero status is no error.
Result<int> Run(const std::vector<std::string>& argv, const SandboxOptions& opts);

struct Started {
  pid_t pid = -1;
  std::function<void()> cleanup;  // nothing left to delete: the profile lives in memory
};
// Starts the command in a process group of its own and returns at once.
Result<Started> StartGroup(const std::vector<std::string>& argv, const SandboxOptions& opts);

// The environment a sandboxed child gets.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra);

}  // namespace varnox::sandbox
