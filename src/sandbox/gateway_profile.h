// The model gateway's own sandbox: a long-running process that holds vendor keys and must
// decrypt the sealed configuration, so it cannot run under an agent's profile. Its profile
// lets it write only the home root's audit, run and gateway directories, the store
// directories its mounted project API changes, the temporary directory and the login
// keychain; keeps the other protected paths closed; leaves outbound network open and binds
// only its port. `gateway serve` re-executes itself under it with SelfExecGateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::sandbox {

// A port below 1 means 9999.
Result<std::string> GatewayProfile(int port);

// Replaces this process by itself, started with args, under GatewayProfile(port), with
// VARNOX_GATEWAY_SANDBOXED=1 in its environment. Returns only on failure.
Status SelfExecGateway(const std::vector<std::string>& args, int port);

// The absolute form of a start path: a relative one is joined to start_dir after dropping
// a leading "./".
std::string absoluteStartPath(std::string_view start, std::string_view start_dir);

}  // namespace varnox::sandbox
