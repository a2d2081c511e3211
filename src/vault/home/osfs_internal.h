// Small file-system helpers shared inside the vault package: sorted folder listings, removal
// of whole trees and the stat tests the store asks again and again (errors and directory
// creation are base's fsutil).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/sealed_file.h"

namespace varnox::vault::osfs {

// The entry names of dir ("." and ".." aside) in ascending byte order; a failure to open
// it is "open dir: reason", its errno in errno_out when given.
Result<std::vector<std::string>> ListSorted(const std::string& dir, int* errno_out = nullptr);

// ListSorted with nothing for a folder that cannot be listed.
std::vector<std::string> SortedNames(const std::string& dir);

// SortedNames of a folder that is opened without following a link: one replaced by a link
// since it was looked at lists nothing.
std::vector<std::string> SortedNamesNoFollow(const std::string& dir);

// path is a folder itself (a link to one is not).
bool IsRealDir(const std::string& path);

// path, links followed, is a folder.
bool IsDir(const std::string& path);

// Removes path and everything below it; a link is removed itself, never followed. A failure
// is "unlinkat path: reason".
Status RemoveTree(const std::string& path);

// RemoveTree with its failure dropped: the caller looks at what is left, or lets it stay.
void RemoveAll(const std::string& path);

// What ReadNoFollowAt fails with when rel is not a regular file reached without a link: a
// link, a special file, or a folder on its path replaced by a link since it was scanned.
extern const Error ErrNotRegularFile;
// What ReadNoFollowAt fails with when the file is larger than max_size (also when it grows
// past it while being read), before more than max_size bytes are held.
extern const Error ErrFileTooLarge;

struct NoFollowFile {
  std::string content;
  struct stat st;  // of the descriptor the content was read from
};

// A regular file opened by OpenNoFollowAt; the descriptor is closed with the value.
struct NoFollowFd {
  int fd = -1;
  struct stat st {};
  std::string path;  // root joined with rel, for messages
  NoFollowFd() = default;
  NoFollowFd(NoFollowFd&& o) noexcept;
  NoFollowFd& operator=(NoFollowFd&&) = delete;
  ~NoFollowFd();
};

// Opens rel below root one element at a time with O_NOFOLLOW (the last one also O_NONBLOCK,
// so a FIFO put in its place cannot hang the open) and checks on the descriptor that it is a
// regular file: ErrNotRegularFile for a link, a special file or a folder on the way replaced
// by a link. For readers that stream the file themselves.
Result<NoFollowFd> OpenNoFollowAt(const std::string& root, std::string_view rel);

// The folders below one root, each opened once, element by element with O_NOFOLLOW, and kept
// open: many files of the same folders then open link-free without walking from the root
// each time. Safe to share between threads.
class NoFollowTree {
 public:
  explicit NoFollowTree(std::string root) : root_(std::move(root)) {}
  NoFollowTree(const NoFollowTree&) = delete;
  NoFollowTree& operator=(const NoFollowTree&) = delete;
  ~NoFollowTree();
  // What OpenNoFollowAt(root, rel) opens, with its errors.
  Result<NoFollowFd> Open(std::string_view rel);

 private:
  int Dir(const std::string& rel);  // -1 when it cannot be opened so
  std::string root_;
  std::mutex mu_;
  std::map<std::string, int> dirs_;  // folder below root ("" for root) -> descriptor or -1
};

// Opens rel below root one element at a time with O_NOFOLLOW (the last one also O_NONBLOCK,
// so a FIFO put in its place cannot hang the read), checks on that descriptor that it is a
// regular file and reads it, so what the caller stores is exactly the file it checked.
// Running out of memory is an error, never an exception.
Result<NoFollowFile> ReadNoFollowAt(const std::string& root, std::string_view rel, int64_t max_size = INT64_MAX);

// The read of ReadNoFollowAt on a file OpenNoFollowAt opened; takes over its descriptor.
Result<NoFollowFile> ReadOpened(NoFollowFd& opened, int64_t max_size = INT64_MAX);

// Reads fd at offsets, for the streaming seal and open; path names it in errors.
crypto::ReadAt ReadAtFd(int fd, const std::string& path);

// Syncs the folder's entries (renames into it) to disk; best effort.
void SyncDir(const std::string& dir);

// path made absolute with every link resolved in its longest existing head; the missing rest
// is appended as written (cleaned), so a path not made yet is compared where it will be.
std::string ResolveExisting(const std::string& path);

// inner is outer itself or lies below it (lexically; pass resolved paths).
bool SameOrUnder(const std::string& outer, const std::string& inner);

}  // namespace varnox::vault::osfs
