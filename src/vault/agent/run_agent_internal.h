// Internal to agent runs: the clock the run reads the session's expiry with when it looks at
// the marker again (the caller's grant check looked before). The system clock unless a test
// hook (run_agent_testing.h) has set another.
#pragma once

#include "base/clock.h"

namespace varnox::vault {

const Clock*& agentRunClock();

}  // namespace varnox::vault
