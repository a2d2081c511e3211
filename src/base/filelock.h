// The one cross-process file lock: an exclusive (or shared) flock on an open file or folder,
// held until the object is dropped or Release is called. Every package that serialises
// processes through a file takes it here: the vault's project and registry locks, the grant
// files' lock, the audit streams and the vxve1 key's home-root lock. A lock that cannot be
// taken is an error, never a silent run without it; only TryTake reports "held elsewhere"
// as an empty lock instead.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace varnox {

struct FileLockOptions {
  bool create = true;        // create a missing lock file (never truncated)
  mode_t mode = 0600;        // its mode when created
  bool follow_links = true;  // false: a link in the last component is refused (O_NOFOLLOW)
  bool directory = false;    // lock a folder itself (opened read-only)
  bool shared = false;       // a shared lock (readers), else exclusive
  bool read_write = true;    // open the file for reading and writing (the holder may write to fd())
};

class FileLock {
 public:
  // Waits without limit while another holder has it; interrupted waits are resumed.
  // Failures are "open path: reason" / "flock path: reason".
  static Result<FileLock> Take(const std::string& path, const FileLockOptions& opts = {});
  // Does not wait: an unheld FileLock (held() false) when another holder has it.
  static Result<FileLock> TryTake(const std::string& path, const FileLockOptions& opts = {});

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Unlocks and closes; the lock belongs to the open file, so a second lock of the same file
  // in this process waits like any other.
  void Release();
  bool held() const { return fd_ >= 0; }
  // The locked file, for holders that read or write it under the lock (audit streams).
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static Result<FileLock> take(const std::string& path, const FileLockOptions& opts, bool wait);
  int fd_ = -1;
};

}  // namespace varnox
