// The private HOME of an agent run: a fresh directory under run/agent-home filled either with
// the agent's own configuration copied from the real home (the intercepting proxy takes the
// traffic over), or with configuration generated to point the agent at the gateway with the
// run's project-scoped token. It lives only for the length of the run.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "vault/agent/run_agent.h"

namespace varnox::vault {

struct AgentHome {
  std::string Path;
  std::map<std::string, std::string> Env;
  // Removes the HOME and everything in it; links inside are removed, never followed.
  std::function<void()> Cleanup;
};

Result<AgentHome> prepareAgentHome(const std::string& root, const std::string& realHome, const std::string& gatewayURL,
                                   const std::string& token, const AgentRunOptions& opts);

// The variables that point the agent's own configuration directories into home.
std::map<std::string, std::string> agentHomeEnvVars(const std::string& agentID, const std::string& home);

}  // namespace varnox::vault
