// Test hooks of agent runs (test targets only: vx_vault_testing).
#pragma once

#include "base/clock.h"

namespace varnox::vault {

// The clock RunAgent checks the session's expiry with (nullptr: the system clock again), so a
// test can let a session expire between the caller's check and the run's.
void SetAgentRunClockForTest(const Clock* clock);

}  // namespace varnox::vault
