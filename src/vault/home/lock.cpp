#include "vault/home/lock_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/filepath.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {

ProjectLock& ProjectLock::operator=(ProjectLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void ProjectLock::Release() {
  if (fd_ < 0) return;
  (void)flock(fd_, LOCK_UN);
  (void)close(fd_);
  fd_ = -1;
}

namespace {

Result<ProjectLock> takeLock(const Paths& paths, std::string_view name, bool wait) {
  // No path is ever built from a name the store would not accept as a project.
  if (name != kKeysLockName)
    if (auto st = ValidateProjectID(name); !st) return Fail(st.error());
  std::string dir = filepath::Join({paths.Control, "locks"});
  if (auto s = osfs::MkdirAll(dir, 0700); !s) return Fail(s.error());
  std::string path = filepath::Join({dir, std::string(name) + ".lock"});
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osfs::PathError("open", path, errno));
  int rc;
  do {
    rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && !wait && errno == EWOULDBLOCK) {
    close(fd);
    return ProjectLock();
  }
  if (rc != 0) {
    int e = errno;
    close(fd);
    return Fail(osfs::PathError("flock", path, e));
  }
  return ProjectLock(fd);
}

}  // namespace

Result<ProjectLock> lockProject(const Paths& paths, std::string_view name) {
  return takeLock(paths, name, true);
}

Result<ProjectLock> tryLockProject(const Paths& paths, std::string_view name) {
  return takeLock(paths, name, false);
}

Result<ProjectLock> lockProjectNoticing(const Paths& paths, std::string_view name,
                                        std::chrono::milliseconds after,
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
