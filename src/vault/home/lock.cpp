#include "vault/home/lock_internal.h"

#include <chrono>
#include <thread>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {

namespace {

Result<ProjectLock> takeLock(const Paths& paths, std::string_view name, bool wait) {
  // No path is ever built from a name the store would not accept as a project.
  if (name != kKeysLockName)
    if (auto st = ValidateProjectID(name); !st) return Fail(st.error());
  std::string dir = filepath::Join({paths.Control, "locks"});
  if (auto s = fsutil::MkdirAll(dir, 0700); !s) return Fail(s.error());
  std::string path = filepath::Join({dir, std::string(name) + ".lock"});
  return wait ? FileLock::Take(path) : FileLock::TryTake(path);
}

}  // namespace

Result<ProjectLock> lockProject(const Paths& paths, std::string_view name) { return takeLock(paths, name, true); }

Result<ProjectLock> tryLockProject(const Paths& paths, std::string_view name) { return takeLock(paths, name, false); }

Result<ProjectLock> lockProjectNoticing(const Paths& paths, std::string_view name, std::chrono::milliseconds after,
                                        const std::function<void()>& waiting) {
  auto deadline = std::chrono::steady_clock::now() + after;
  for (;;) {
    auto lock = tryLockProject(paths, name);
    if (!lock || lock->held()) return lock;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waiting) waiting();
  return lockProject(paths, name);
}

}  // namespace varnox::vault
