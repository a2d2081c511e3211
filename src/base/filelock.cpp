#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"

namespace varnox {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  (void)flock(fd_, LOCK_UN);
  (void)close(fd_);
  fd_ = -1;
}

Result<FileLock> FileLock::Take(const std::string& path, const FileLockOptions& opts) { return take(path, opts, true); }

Result<FileLock> FileLock::TryTake(const std::string& path, const FileLockOptions& opts) {
  return take(path, opts, false);
}

Result<FileLock> FileLock::take(const std::string& path, const FileLockOptions& opts, bool wait) {
  int flags = O_CLOEXEC;
  if (opts.directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= opts.read_write ? O_RDWR : O_RDONLY;
    if (opts.create) flags |= O_CREAT;
  }
  if (!opts.follow_links) flags |= O_NOFOLLOW;
  int fd = open(path.c_str(), flags, opts.mode);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  int op = (opts.shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    if (!wait && e == EWOULDBLOCK) return FileLock();
    return Fail(fsutil::PathError("flock", path, e));
  }
  return FileLock(fd);
}

}  // namespace varnox
