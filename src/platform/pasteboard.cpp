#include "platform/pasteboard.h"

#include <chrono>

#include "base/strfmt.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace varnox::platform {

// Settle holds the project lock while it waits here; a pbcopy that never returns must not
// keep the project locked.
constexpr auto kPbcopyLimit = std::chrono::seconds(10);

Status ClearPasteboard() {
  auto run = Run(
      {.argv = {ToolPath(Tool::Pbcopy)}, .stdin_data = "", .timeout = kPbcopyLimit, .env = std::nullopt, .cwd = ""});
  if (!run) return Fail(run.error());
  if (run->timed_out) return Fail("pbcopy: signal: killed（超过 10 秒时限）");
  if (run->signal) return Fail(Sprintf("pbcopy: signal %d", run->signal));
  if (run->exit_code != 0) {
    std::string err = run->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Fail(Sprintf("pbcopy: exit status %d: %s", run->exit_code, err));
  }
  return Ok();
}

}  // namespace varnox::platform
