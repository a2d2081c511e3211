// Atomic replacement of a file: readers see the old contents or the new ones, never a part.
// Every state and key file of the vault, the gateway's token file, the agent configuration
// files and the grant store are written through WriteFile.
#pragma once

#include <sys/types.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::atomicfile {

// Writes data to a fresh ".tmp-*" file beside path (the directory is created 0700 when
// missing), sets mode, syncs, renames it over path and syncs the directory. On failure the
// temporary file is removed and the target is untouched. No locks: the last rename wins.
// Where the kernel has unnamed files, the new file is made without a name and, when path is
// free, linked to it directly once synced (a name taken is still replaced by a rename); a
// killed writer then leaves no temporary file behind.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Where a streaming writer puts the new contents (the open temporary file).
class Sink {
 public:
  Sink(int fd, const std::string& name) : fd_(fd), name_(name) {}
  Status Put(std::string_view data);

 private:
  int fd_;
  const std::string& name_;
};
using Filler = std::function<Status(Sink&)>;

// WriteFile with the contents produced piece by piece by fill; an error of fill fails the
// write as one of step 3 does (the temporary file goes, the target is untouched).
Status WriteFileWith(const std::string& path, mode_t mode, const Filler& fill);

// A new file written and synced as by WriteFileWith, but not named yet: Place gives it its
// name (path must lie in the folder it was written in), as the last step of WriteFileWith
// without the folder's sync; one never placed is removed when it goes. For a writer that
// learns the name only from what it wrote.
class Unplaced {
 public:
  Unplaced() = default;
  Unplaced(Unplaced&& o) noexcept;
  Unplaced& operator=(Unplaced&&) = delete;
  Unplaced(const Unplaced&) = delete;
  ~Unplaced();
  // Returns the folder whose entry changed; after it (or its failure) the file is spent.
  Result<std::string> Place(const std::string& path);

 private:
  friend Result<Unplaced> WriteUnplaced(const std::string& dir, mode_t mode, const Filler& fill);
  int fd_ = -1;
  std::string dir_;
  std::string name_;  // its temporary name, where the kernel has no unnamed files
};
// Steps 1 to 5 of WriteFileWith into the folder dir.
Result<Unplaced> WriteUnplaced(const std::string& dir, mode_t mode, const Filler& fill);

// Many atomic writes whose folders are synced together: each Write is WriteFile up to and
// including the rename (its file is synced before it takes the name), and Sync then syncs
// every folder that received a file once. After Sync the files are as durable as after
// WriteFile; a record that makes them count is written only after it. Write may be called
// from several threads at once. The destructor syncs what is left.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();
  Status Write(const std::string& path, std::string_view data, mode_t mode);
  Status WriteWith(const std::string& path, mode_t mode, const Filler& fill);
  Status Place(Unplaced& file, const std::string& path);
  // A folder whose entries changed otherwise (a folder made in it), synced with the rest.
  void AddDir(const std::string& dir);
  void Sync();

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
};

}  // namespace varnox::atomicfile
