// Starting a desktop app directly, outside any sandbox: the caller's environment decides
// everything the app sees (the launcher hands it a scrubbed one), standard input is empty,
// standard output and error are shared, and no descriptor of ours above 2 reaches it (the
// proxy's listener and taken-over connections are not close-on-exec).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::platform {

// Starts argv[0] (looked up on PATH when it holds no "/") with exactly env ("K=V"), in a
// process group of its own. Fails when the program cannot be started; the error then carries
// the reason (as "fork/exec <path>: <reason>").
Result<pid_t> StartAppGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits for a child: the exit status, or -1 when a signal ended it (its number in *signal).
Result<int> WaitChild(pid_t pid, int* signal = nullptr);

}  // namespace varnox::platform
