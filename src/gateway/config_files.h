// The gateway's folder <root>/gateway and the files the program writes there (upstreams.json,
// providers.json, pricing.json): two-space indented JSON sealed as vxve1 containers, mode
// 0600 in a 0700 folder, plain JSON accepted on reading. Every read-modify-write of them holds
// ConfigLock, so two commands that change them at once never lose each other's change.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"

namespace varnox::gateway {

// <root>/gateway.
std::string gatewayDir();
// <root>/gateway/<name>.
std::string gatewayFile(std::string_view name);

// An exclusive flock on <root>/gateway/config.lock (base's FileLock), held until dropped.
class ConfigLock {
 public:
  ConfigLock() = default;
  // Waits while another process holds it; creates the folder (0700) and file (0600).
  static Result<ConfigLock> Take();

 private:
  explicit ConfigLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// The file's text, opened when sealed. On failure errno_out receives the errno of a failed
// read (ENOENT: missing; 0 when the read worked) and open_failed whether the container did
// not open (the error is then vxve1's).
struct SealedRead {
  std::string text;
  bool sealed = false;
};
Result<SealedRead> readSealedFile(const std::string& path, int* errno_out = nullptr, bool* open_failed = nullptr);

// Seals text and replaces path through the atomic write with mode 0600, creating the folder
// with 0700. sealError wraps a sealing failure (the caller's message, "%w" for the cause).
Status writeSealedFile(const std::string& path, std::string_view text, std::string_view sealError);

// Files re-read for every request are loaded again only when they changed: the same device,
// inode, size, mtime and ctime as at the last load, with the mtime at least 2 s before that
// load (an edit within the same clock tick would otherwise go unseen), count as unchanged.
//
// Once a look found the files settled, the next looks need no stat while the kernel reports
// no change (inotify) to the files' names in their folder, nor to any folder on the way to
// it: every change of a stamp comes with such a notice, so the answer stays the one the
// stats would give. That holds for plain files (no symbolic link, one link) on a path
// without symbolic links; other files, a process without the notices, and the first look
// after any notice (or any change of the mount table) take the stats.
// The change notices of the watched files counted so far, the pending ones read first. A
// request reads them once and hands the count to every snapshot it looks at.
uint64_t ConfigNotices();

class FileSnapshot {
 public:
  explicit FileSnapshot(std::vector<std::string> (*paths)()) : paths_(paths) {}
  // True when the files must be loaded (again); the caller loads them. notices: a count of
  // ConfigNotices taken since the request began (else the notices are read here).
  bool Stale(std::optional<uint64_t> notices = std::nullopt);

 private:
  struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool plain = true;  // not a symbolic link, at most one link (no part of the stamp)
    bool operator==(const Stamp& o) const {
      return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
             mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
  };
  static Stamp stampOf(const std::string& path);
  std::vector<std::string> (*paths_)();
  std::mutex mu_;
  std::vector<Stamp> last_;
  std::vector<std::string> names_;
  std::chrono::system_clock::time_point loaded_;
  bool valid_ = false;
  bool watched_ = false;  // the last look found the files settled and their folders watched
  uint64_t notices_ = 0;  // the change notices counted before that look's stats
};

}  // namespace varnox::gateway
