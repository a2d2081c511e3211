// Which environment variables may reach a child started on an agent's behalf. Sandboxed
// runs start from ScrubSecretEnv and lay their own variables over it with MergeEnv; the
// agent command's clean restart filters its environment with ScrubParentEnv.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnox::sandbox {

// Secret by name: a "VARNOX_" prefix, one of the well-known credential names (exact case),
// or an upper-cased name ending in a credential suffix such as "_TOKEN" or "_KEY".
bool isSecretEnvName(std::string_view name);

// The name=value entries whose name exists and is not secret, in order.
std::vector<std::string> ScrubSecretEnv(const std::vector<std::string>& env);

// As ScrubSecretEnv, but six of the system's own settings (VARNOX_ROOT and the like) stay.
std::vector<std::string> ScrubParentEnv(const std::vector<std::string>& env);

// env unchanged when overrides is empty; otherwise the named entries not overridden, then
// one name=value per override in ascending order of the names.
std::vector<std::string> MergeEnv(const std::vector<std::string>& env,
                                  const std::map<std::string, std::string>& overrides);

}  // namespace varnox::sandbox
