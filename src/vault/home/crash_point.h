// Crash points for the crash tests of work start, settle and the reaper: in a test build a
// process whose HOME and home root both lie under /tmp can be told by VARNOX_TEST_CRASH_AT
// to kill itself with SIGKILL at one step ("name": the first time that step is reached;
// "#n": the n-th step reached, counting every name), so the tests can show that every
// interrupted state is recovered by the next command. Anywhere else crashPoint does nothing.
#pragma once

#include <string_view>

namespace varnox::vault {

void crashPoint(std::string_view name);

}  // namespace varnox::vault
