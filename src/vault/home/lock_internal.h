// Cross-process serialisation of the operations that change a project (ingest, work start,
// settle, export and release, rotation and rekey, soft delete, restore, purge) and of every
// write of the key registry: an exclusive flock on control/locks/<name>.lock, held for the
// whole operation. Take a project lock first and the registry lock ("keys") after it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/filelock.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Lock name of the key registry.
inline constexpr std::string_view kKeysLockName = "keys";

// A held lock (base's FileLock); dropping it (or Release) unlocks and closes the file. The
// lock belongs to the open file, so a second lock of the same name in this process waits
// like any other.
using ProjectLock = FileLock;

// Takes Control/locks/<name>.lock (directory 0700, file 0600 created on first use, never
// truncated), waiting without limit while another holder has it. Errors of the operating
// system are returned unchanged. name is a project name or kKeysLockName; any other name
// gets ValidateProjectID's error before a path is formed from it.
Result<ProjectLock> lockProject(const Paths& paths, std::string_view name);

// As lockProject without waiting: a lock that another holder has gives an unheld ProjectLock
// (no error), so callers that run at every start-up can pass a busy project by.
Result<ProjectLock> tryLockProject(const Paths& paths, std::string_view name);

// As lockProject, but when the lock is still held by another after `after`, calls waiting
// once (to tell the user what the command waits for) and then waits without limit.
Result<ProjectLock> lockProjectNoticing(const Paths& paths, std::string_view name, std::chrono::milliseconds after,
                                        const std::function<void()>& waiting);

}  // namespace varnox::vault
