#include "vault/agent/run_agent_testing.h"

#include "vault/agent/run_agent_internal.h"

namespace varnox::vault {

void SetAgentRunClockForTest(const Clock* clock) { agentRunClock() = clock ? clock : &SystemClock(); }

}  // namespace varnox::vault
