// Running a child program with a deadline: the tool runner every platform tool goes through.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::platform {

struct RunOptions {
  std::vector<std::string> argv;                // argv[0] is the program path
  std::string stdin_data;                       // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{0};         // 0: no limit; else the child's group is killed
  std::optional<std::vector<std::string>> env;  // "K=V" entries; none: inherit
  std::string cwd;                              // empty: inherit
};

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts argv[0] (no shell, no PATH search), feeds stdin_data, collects both outputs.
// Fails only when the program cannot be started at all.
Result<RunResult> Run(const RunOptions& opts);

}  // namespace varnox::platform
