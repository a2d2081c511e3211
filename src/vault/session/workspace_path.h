// Path rules for files inside a workspace: the project API of the agent runtime checks every
// relative path it reads or writes with SafeWorkspacePath and CheckWorkspaceWriteTarget;
// containment and the vault use pathUnder to tell whether a path lies in a folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vault {

// True when path, cleaned lexically, is dir or lies beneath it (no file-system access).
bool pathUnder(std::string_view dir, std::string_view path);

// root joined with rel, refusing an empty, NUL-holding, absolute or escaping rel.
Result<std::string> SafeWorkspacePath(std::string_view root, std::string_view rel);

// Refuses a write to target when its parent cannot be resolved, resolves outside root
// through a symbolic link, or when target itself is a symbolic link.
Status CheckWorkspaceWriteTarget(std::string_view root, std::string_view target);

}  // namespace varnox::vault
