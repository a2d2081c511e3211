#include "vault/home/osfs_internal.h"

#include "base/strfmt.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/secret.h"
#include "base/workpool.h"

namespace varnox::vault::osfs {
namespace {

// The names of an opened folder, sorted; closes d.
std::vector<std::string> ReadNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListSorted(const std::string& dir, int* errno_out) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (errno_out) *errno_out = e;
    return Fail(fsutil::PathError("open", dir, e));
  }
  if (errno_out) *errno_out = 0;
  return ReadNames(d);
}

std::vector<std::string> SortedNames(const std::string& dir) {
  auto names = ListSorted(dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::vector<std::string> SortedNamesNoFollow(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return {};
  }
  return ReadNames(d);
}

bool IsRealDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Unlinks every entry below a folder that is not a folder (links included), reaching
// subfolders relative to their parent's descriptor without following any link, so a folder
// swapped for a link meanwhile leads nowhere. The unlinks run on the pool, a folder's names
// (in runs of at most 64) to one worker, so workers do not queue on one folder's lock: on a
// file system that discards freed blocks at once, unlinks one after another take
// milliseconds each.
class FileUnlinker {
 public:
  ~FileUnlinker() { Flush(); }
  // Takes over dirfd.
  void Below(int dirfd) {
    DIR* d = fdopendir(dirfd);
    if (!d) {
      close(dirfd);
      return;
    }
    auto dir = std::shared_ptr<DIR>(d, closedir);
    std::vector<std::string> names;
    auto add = [&] {
      if (names.empty()) return;
      runs_.push_back(Run{dir, std::move(names)});
      names.clear();
      if (++held_ >= 64) Flush();  // bounds the descriptors held open
    };
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // The entry's type comes with its name on most file systems; a stat only where not.
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      }
      if (!isDir) {
        names.emplace_back(n);
        if (names.size() >= 64) add();
        continue;
      }
      int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) Below(sub);
    }
    add();
  }
  void Flush() {
    (void)ForEachIndex(runs_.size(), [&](size_t i) -> Status {
      int fd = dirfd(runs_[i].dir.get());
      for (const auto& n : runs_[i].names) (void)unlinkat(fd, n.c_str(), 0);
      return Ok();
    });
    runs_.clear();
    held_ = 0;
  }

 private:
  struct Run {
    std::shared_ptr<DIR> dir;
    std::vector<std::string> names;
  };
  std::vector<Run> runs_;
  size_t held_ = 0;
};

}  // namespace

Status RemoveTree(const std::string& path) {
  // The files first (see above); the folders and anything left after them.
  int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top >= 0) FileUnlinker().Below(top);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(fsutil::PathError("unlinkat", path, ec.value()));
  return Ok();
}

void RemoveAll(const std::string& path) { (void)RemoveTree(path); }

const Error ErrNotRegularFile("not a regular file");
const Error ErrFileTooLarge("file too large");

NoFollowFd::~NoFollowFd() {
  if (fd >= 0) close(fd);
}

NoFollowFd::NoFollowFd(NoFollowFd&& o) noexcept : fd(o.fd), st(o.st), path(std::move(o.path)) { o.fd = -1; }

Result<NoFollowFd> OpenNoFollowAt(const std::string& root, std::string_view rel) {
  int dirfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return Fail(fsutil::PathError("open", root, errno));
  NoFollowFd out;
  out.path = root;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    out.path = filepath::Join({out.path, part});
    bool last = slash == std::string_view::npos;
    int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(dirfd, part.c_str(), flags);
    int e = errno;
    close(dirfd);
    if (next < 0) {
      if (e == ELOOP || e == ENOTDIR || e == ENXIO) return Fail(ErrNotRegularFile);
      return Fail(fsutil::PathError("open", out.path, e));
    }
    if (last) {
      out.fd = next;
      break;
    }
    dirfd = next;
    start = slash + 1;
  }
  if (fstat(out.fd, &out.st) != 0) return Fail(fsutil::PathError("stat", out.path, errno));
  if (!S_ISREG(out.st.st_mode)) return Fail(ErrNotRegularFile);
  return out;
}

NoFollowTree::~NoFollowTree() {
  for (const auto& [rel, fd] : dirs_)
    if (fd >= 0) close(fd);
}

int NoFollowTree::Dir(const std::string& rel) {
  {
    std::lock_guard lock(mu_);
    if (auto it = dirs_.find(rel); it != dirs_.end()) return it->second;
  }
  int fd = -1;
  if (rel.empty()) {
    fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    size_t slash = rel.rfind('/');
    int parent = Dir(slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (parent >= 0)
      fd = openat(parent, rel.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  std::lock_guard lock(mu_);
  auto [it, added] = dirs_.emplace(rel, fd);
  if (!added && fd >= 0) close(fd);  // another thread opened it meanwhile
  return it->second;
}

Result<NoFollowFd> NoFollowTree::Open(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // A folder that did not open (or a path that is not plain names) takes the walk from the
  // root, which says why.
  bool plain = !rel.empty() && rel.front() != '/';
  for (size_t at = 0; plain && at <= rel.size();) {
    size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view part = rel.substr(at, end - at);
    plain = !part.empty() && part != "." && part != "..";
    at = end + 1;
  }
  if (!plain) return OpenNoFollowAt(root_, rel);
  int dir = Dir(std::string(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash)));
  if (dir < 0) return OpenNoFollowAt(root_, rel);
  NoFollowFd out;
  out.path = filepath::Join({root_, std::string(rel)});
  std::string name(base);
  out.fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out.fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR || e == ENXIO) return Fail(ErrNotRegularFile);
    return Fail(fsutil::PathError("open", out.path, e));
  }
  if (fstat(out.fd, &out.st) != 0) return Fail(fsutil::PathError("stat", out.path, errno));
  if (!S_ISREG(out.st.st_mode)) return Fail(ErrNotRegularFile);
  return out;
}

Result<NoFollowFile> ReadNoFollowAt(const std::string& root, std::string_view rel, int64_t max_size) {
  auto opened = OpenNoFollowAt(root, rel);
  if (!opened) return Fail(opened.error());
  return ReadOpened(*opened, max_size);
}

Result<NoFollowFile> ReadOpened(NoFollowFd& opened, int64_t max_size) {
  // The read below owns the descriptor from here on.
  int fd = opened.fd;
  opened.fd = -1;
  const std::string& path = opened.path;
  NoFollowFile out;
  out.st = opened.st;
  if (out.st.st_size > max_size) {
    close(fd);
    return Fail(ErrFileTooLarge);
  }
  size_t got = 0;
  try {
    out.content.resize(static_cast<size_t>(out.st.st_size));
  } catch (const std::exception&) {
    close(fd);
    return Fail(Sprintf("vault: 内存不足，无法读入 %s（%d 字节）", path, static_cast<int64_t>(out.st.st_size)));
  }
  for (;;) {
    if (got == out.content.size()) {
      if (static_cast<int64_t>(got) >= max_size) {
        // Grown past the limit since its status was taken: refused the same way.
        char probe;
        ssize_t more = read(fd, &probe, 1);
        if (more > 0) {
          close(fd);
          SecureZero(out.content.data(), out.content.size());
          return Fail(ErrFileTooLarge);
        }
        if (more == 0) break;
      }
      try {
        out.content.resize(out.content.size() + 65536);
      } catch (const std::exception&) {
        close(fd);
        SecureZero(out.content.data(), out.content.size());
        return Fail(Sprintf("vault: 内存不足，无法读入 %s", path));
      }
    }
    ssize_t n = read(fd, out.content.data() + got, out.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      SecureZero(out.content.data(), out.content.size());
      return Fail(fsutil::PathError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (static_cast<int64_t>(got) > max_size) {
    SecureZero(out.content.data(), out.content.size());
    return Fail(ErrFileTooLarge);
  }
  out.content.resize(got);
  return out;
}

crypto::ReadAt ReadAtFd(int fd, const std::string& path) {
  return [fd, path](uint64_t offset, char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      ssize_t n = pread(fd, buf, cap, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(fsutil::PathError("read", path, errno));
    }
  };
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

std::string ResolveExisting(const std::string& path) {
  auto abs = filepath::Abs(path);
  std::string head = abs ? *abs : filepath::Clean(path);
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) return tail.empty() ? std::string(buf) : filepath::Join({buf, tail});
    std::string parent = filepath::Dir(head);
    if (parent == head) return filepath::Join({head, tail});
    std::string base = filepath::Base(head);
    tail = tail.empty() ? base : filepath::Join({base, tail});
    head = parent;
  }
}

bool SameOrUnder(const std::string& outer, const std::string& inner) {
  auto rel = filepath::Rel(outer, inner);
  return rel && *rel != ".." && !rel->starts_with("../");
}

}  // namespace varnox::vault::osfs
