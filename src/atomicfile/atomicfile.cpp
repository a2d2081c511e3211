#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/encoding.h"
#include "base/fsutil.h"
#include "base/strfmt.h"

namespace varnox::atomicfile {
namespace {

std::string ParentDir(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Drawn from the kernel on every call, so forked children never repeat a parent's name.
std::string RandomSuffix() {
  char b[8];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(b, &v, sizeof b);
  }
  return HexEncode(std::string_view(b, sizeof b));
}

// Opens a new ".tmp-<random>" file in dir exclusively with mode 0600.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = (std::filesystem::path(dir) / (".tmp-" + RandomSuffix())).string();
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return Fail(fsutil::PathError("open", name, errno));
  }
  return Fail(fsutil::PathError("open", (std::filesystem::path(dir) / ".tmp-*").string(), EEXIST));
}

void SyncDirectory(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// Steps 1 to 7 of the write: a synced temporary file renamed over path. Returns the folder
// whose entry changed.
// Without a name, the new file's inode is made outside the folder's lock, and the file
// takes its name in one step (link) instead of two (create, rename): many writers into one
// folder wait less on each other. Used where the kernel has unnamed files; a name that is
// already taken is replaced through a temporary name and a rename, as before.
int OpenUnnamed(const std::string& dir) {
#ifdef O_TMPFILE
  // The file is named through its entry under /proc/self/fd, which needs no privilege.
  static const bool canLink = access("/proc/self/fd", X_OK) == 0;
  if (!canLink) return -1;
  return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  (void)dir;
  return -1;
#endif
}

// Gives the synced unnamed file fd the name path; EEXIST when path is taken.
int LinkUnnamed(int fd, const std::string& path) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

Result<std::string> PlaceFile(const std::string& path, mode_t mode, const Filler& fill) {
  auto file = WriteUnplaced(ParentDir(path), mode, fill);
  if (!file) return Fail(file.error());
  return file->Place(path);
}

}  // namespace

Unplaced::Unplaced(Unplaced&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dir_(std::move(o.dir_)), name_(std::exchange(o.name_, {})) {}

Unplaced::~Unplaced() {
  if (fd_ >= 0) close(fd_);
  if (!name_.empty()) unlink(name_.c_str());
}

Result<std::string> Unplaced::Place(const std::string& path) {
  if (fd_ < 0 && name_.empty()) return Fail(fsutil::PathError("link", path, EBADF));
  const std::string shown = name_.empty() ? (std::filesystem::path(dir_) / ".tmp-*").string() : name_;
  auto fail = [&](std::string_view op, int err) -> Result<std::string> {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!name_.empty()) unlink(name_.c_str());
    std::string named = std::exchange(name_, {});
    return Fail(fsutil::PathError(op, op == "rename" ? named + " " + path : shown, err));
  };
  if (name_.empty()) {
    if (LinkUnnamed(fd_, path) == 0) {
      int c = close(fd_);
      fd_ = -1;
      if (c != 0) return fail("close", errno);
      return dir_;
    }
    // The name is taken (or the link is refused): give the file a temporary name beside it
    // and rename that over path.
    for (int attempt = 0; attempt < 100 && name_.empty(); ++attempt) {
      std::string t = (std::filesystem::path(dir_) / (".tmp-" + RandomSuffix())).string();
      if (LinkUnnamed(fd_, t) == 0)
        name_ = t;
      else if (errno != EEXIST)
        return fail("link", errno);
    }
    if (name_.empty()) return fail("link", EEXIST);
  }
  int c = close(fd_);
  fd_ = -1;
  if (c != 0) return fail("close", errno);
  if (rename(name_.c_str(), path.c_str()) != 0) return fail("rename", errno);
  name_.clear();
  return dir_;
}

// Steps 1 to 5: the new file in dir, written by fill, its mode set and synced, not yet named.
Result<Unplaced> WriteUnplaced(const std::string& dir, mode_t mode, const Filler& fill) {
  if (auto s = fsutil::MkdirAll(dir); !s) return Fail(s.error());
  Unplaced file;
  file.dir_ = dir;
  file.fd_ = OpenUnnamed(dir);
  if (file.fd_ < 0) {
    auto tmp = CreateTemp(dir);
    if (!tmp) return Fail(tmp.error());
    std::tie(file.fd_, file.name_) = *tmp;
  }
  const std::string shown = file.name_.empty() ? (std::filesystem::path(dir) / ".tmp-*").string() : file.name_;
  Sink sink(file.fd_, shown);
  if (auto st = fill(sink); !st) return Fail(st.error());
  if (fchmod(file.fd_, mode & 07777) != 0) return Fail(fsutil::PathError("chmod", shown, errno));
  if (fsync(file.fd_) != 0) return Fail(fsutil::PathError("sync", shown, errno));
  return file;
}

Status Sink::Put(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::PathError("write", name_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileWith(path, mode, [&](Sink& out) { return out.Put(data); });
}

Status WriteFileWith(const std::string& path, mode_t mode, const Filler& fill) {
  auto dir = PlaceFile(path, mode, fill);
  if (!dir) return Fail(dir.error());
  // The new contents are in place; a failed directory sync is not worth reporting.
  SyncDirectory(*dir);
  return Ok();
}

Batch::~Batch() { Sync(); }

Status Batch::Place(Unplaced& file, const std::string& path) {
  auto dir = file.Place(path);
  if (!dir) return Fail(dir.error());
  std::lock_guard lock(mu_);
  dirs_.insert(std::move(*dir));
  return Ok();
}

Status Batch::Write(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWith(path, mode, [&](Sink& out) { return out.Put(data); });
}

Status Batch::WriteWith(const std::string& path, mode_t mode, const Filler& fill) {
  auto dir = PlaceFile(path, mode, fill);
  if (!dir) return Fail(dir.error());
  std::lock_guard lock(mu_);
  dirs_.insert(std::move(*dir));
  return Ok();
}

void Batch::AddDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_.insert(dir);
}

void Batch::Sync() {
  std::set<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    dirs.swap(dirs_);
  }
  for (const auto& d : dirs) SyncDirectory(d);
}

}  // namespace varnox::atomicfile
