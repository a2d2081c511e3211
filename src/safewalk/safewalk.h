// Hang-proof primitives for walking user folders that may hold cloud placeholders, special
// files, dependency trees and folders the process may not enter: a bounded pre-order walk
// that never follows a link nor enters a hidden or dependency folder, and reads that run on a
// background task abandoned after a time-out. The copy scan, the mount sweep, the secret scan
// and the upload doctor read user files only through here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::safewalk {

// "safewalk: 读取超时（云盘/网络盘占位文件或特殊文件）": a read did not finish in time (or an
// abandoned read of the same path is still pending).
extern const Error ErrReadTimeout;
// "不是普通文件": the opened path is a FIFO, socket, device or folder.
extern const Error ErrNotRegular;
// "超过读取上限": the file holds more than the caller's bound.
extern const Error ErrTooLarge;

// Folder names never entered at any depth.
bool InSkipSet(std::string_view name);

struct Entry {
  std::string name;
  mode_t type = 0;  // S_IFREG for every visited file
};

// Folders a walk never enters, known by device and inode so that no link or second name
// leads into them.
class Prune {
 public:
  // Adds the folder at path (links followed); a path that does not exist adds nothing.
  void Add(const std::string& path);
  bool Holds(dev_t dev, ino_t ino) const { return dirs_.contains({dev, ino}); }
  bool empty() const { return dirs_.empty(); }

 private:
  std::set<std::pair<dev_t, ino_t>> dirs_;
};

// Visits every regular, non-hidden file below root in pre-order (names in byte order),
// entering folders down to depth maxDepth (the root is depth 0; maxDepth 0 visits only the
// root's own files). Unreadable folders and vanished entries are passed over; a root that is
// a link yields nothing. The first error a visit returns ends the walk and is returned.
Status Walk(const std::string& root, int maxDepth,
            const std::function<Status(const std::string& path, const Entry& entry)>& visit,
            const Prune* prune = nullptr);

inline constexpr std::chrono::nanoseconds kDefaultReadTimeout = std::chrono::seconds(2);

// Opens path for reading without blocking (links followed) and checks on the descriptor that
// it is a regular file; returns the descriptor and fills *size.
Result<int> OpenRegular(const std::string& path, int64_t* size = nullptr);

// The whole content of the regular file at path, read on a background task: ErrReadTimeout
// when it has not finished within timeout (below 1ns: 2 seconds), ErrTooLarge when it holds
// more than maxBytes (never more than maxBytes + 1 bytes are held).
Result<std::string> ReadFile(const std::string& path, std::chrono::nanoseconds timeout,
                             int64_t maxBytes = int64_t(256) << 20);

// Runs job for path on a background task and waits at most timeout for its answer. A job
// that is still running at the time-out gives ErrReadTimeout; it sees cancelled set, should
// stop at its next step, and its answer is dropped. While such an abandoned job of path is
// pending, no second job for path starts (ErrReadTimeout at once).
Result<std::string> RunBounded(const std::string& path, std::chrono::nanoseconds timeout,
                               std::function<Result<std::string>(const std::atomic<bool>& cancelled)> job);

// How many abandoned jobs are still pending (for callers that report it and for tests).
int PendingReads();

}  // namespace varnox::safewalk
