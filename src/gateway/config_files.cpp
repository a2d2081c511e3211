#include "gateway/config_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include "atomicfile/atomicfile.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "vxault/vxault.h"
#include "vxve1/vxve1.h"

namespace varnox::gateway {

namespace {

// Counts the forks that led to this process: a forked child sees a number its parent never
// had (a system call per look to ask for the pid would cost more than the look).
std::atomic<uint64_t> g_forks{0};
uint64_t forkGeneration() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

std::string gatewayDir() { return vxault::Root() + "/gateway"; }

std::string gatewayFile(std::string_view name) { return gatewayDir() + "/" + std::string(name); }

Result<ConfigLock> ConfigLock::Take() {
  if (auto st = fsutil::MkdirAll(gatewayDir(), 0700); !st) return Fail(st.error());
  auto lock = FileLock::Take(gatewayFile("config.lock"), {.follow_links = false});
  if (!lock) return Fail(lock.error());
  return ConfigLock(std::move(*lock));
}

Result<SealedRead> readSealedFile(const std::string& path, int* errno_out, bool* open_failed) {
  if (errno_out) *errno_out = 0;
  if (open_failed) *open_failed = false;
  auto raw = fsutil::ReadFile(path, errno_out);
  if (!raw) return Fail(raw.error());
  SealedRead out;
  if (vxve1::IsSealed(*raw)) {
    auto plain = vxve1::Open(*raw);
    if (!plain) {
      if (open_failed) *open_failed = true;
      return Fail(plain.error());
    }
    out.text = std::move(*plain);
    out.sealed = true;
  } else {
    out.text = std::move(*raw);
  }
  return out;
}

Status writeSealedFile(const std::string& path, std::string_view text, std::string_view sealError) {
  if (auto st = fsutil::MkdirAll(gatewayDir(), 0700); !st) return st;
  auto sealed = vxve1::Seal(text);
  if (!sealed) return Fail(Errorf(sealError, sealed.error()));
  return atomicfile::WriteFile(path, *sealed, 0600);
}

namespace {

// The change notices of the folders FileSnapshot's files live in, and of every folder above
// them: one inotify descriptor for the process. A notice counts when it names a watched file
// (or, above, the next folder of the path), or concerns the watched folder itself.
class FolderWatch {
 public:
  static FolderWatch& get() {
    static FolderWatch* w = new FolderWatch();  // lives as long as the process
    return *w;
  }

  // Watches the folder of each path (absolute, no "." or ".." part, no symbolic link on the
  // way) for the file's name. False when it cannot: the caller then keeps to the stats.
  bool Watch(const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    if (!usable()) return false;
    if (stale_) dropWatches();
    for (const auto& p : paths) {
      size_t slash = p.rfind('/');
      if (p.empty() || p[0] != '/' || slash == std::string::npos || slash + 1 == p.size()) return false;
      std::string dir = slash == 0 ? "/" : p.substr(0, slash);
      if (!watchChain(dir, p.substr(slash + 1))) return false;
    }
    return true;
  }

  // No notice has come since the watches were last made.
  bool Fresh() {
    std::lock_guard lk(mu_);
    return !stale_;
  }

  // The notices counted so far, the pending ones read first. When nothing is pending it
  // takes no lock: one poll of the notice queue and of the mount table. A poll of the mount
  // table takes the change it reports, and a read takes the notices: a thread announces its
  // look before either, and a look that finds nothing while another is announced waits for
  // that one (which may have just taken what this one would have counted).
  uint64_t Count() {
    Announce announce(looking_);
    if (ready_.load(std::memory_order_acquire) && owner_ == forkGeneration()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
      int ready = ::poll(p, 2, 0);
      if (ready == 0 && looking_.load() == 1) return count_.load();
      return countLocked(ready < 0 || (p[1].revents & (POLLPRI | POLLERR)));
    }
    return countLocked(false);
  }

 private:
  static constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

  struct Announce {
    std::atomic<int>& n;
    explicit Announce(std::atomic<int>& r) : n(r) { n.fetch_add(1); }
    ~Announce() { n.fetch_sub(1); }
  };

  // Reads the pending notices out; mountsChanged: the caller's poll took a change of the
  // mount table.
  uint64_t countLocked(bool mountsChanged) {
    std::lock_guard lk(mu_);
    if (!usable()) return ++count_;  // never the same twice: every look takes the stats
    if (mountsChanged) count_notice();
    // One poll says whether anything is pending: a file notice, or a change of the mount
    // table (a file system mounted over a folder on the way changes the files seen there
    // and gives no inotify notice).
    pollfd p[2] = {{fd_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    int ready = ::poll(p, 2, 0);
    if (ready < 0) {
      count_notice();  // cannot tell: count it
      return count_;
    }
    if (p[1].revents & (POLLPRI | POLLERR)) count_notice();
    if (!(p[0].revents & POLLIN)) return count_;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: none pending
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        note(*e);
      }
    }
    return count_;
  }

  // A descriptor made by this process (a forked child shares its parent's queue: it would
  // take notices the parent needs, so it keeps to the stats).
  bool usable() {
    if (fd_ >= 0 && owner_ == forkGeneration()) return true;
    if (fd_ >= 0 || failed_) return false;
    owner_ = forkGeneration();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    failed_ = fd_ < 0 || mounts_ < 0;
    if (failed_) {
      if (fd_ >= 0) ::close(fd_);
      if (mounts_ >= 0) ::close(mounts_);
      fd_ = mounts_ = -1;
    }
    if (!failed_) ready_.store(true, std::memory_order_release);
    return !failed_;
  }

  // A notice that counts also ends every watch: the folder it concerns may have been moved
  // or replaced with the ones below it, so the next look watches the paths afresh.
  void note(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      count_notice();
      return;
    }
    auto it = byWatch_.find(e.wd);
    if (it == byWatch_.end()) return;
    std::string_view name = e.len ? std::string_view(e.name) : std::string_view();
    if (name.empty() || it->second.names.contains(std::string(name))) count_notice();
  }

  void count_notice() {
    ++count_;
    stale_ = true;
  }

  void dropWatches() {
    for (const auto& [wd, w] : byWatch_) inotify_rm_watch(fd_, wd);
    byWatch_.clear();
    folders_.clear();
    stale_ = false;
  }

  // The file lives on a local file system whose every change this kernel makes (a network
  // or user-space file system may change without a notice), and is no mount point of its own
  // (a file mounted from elsewhere changes under its other name).
  static bool localFile(const std::string& dir, const std::string& name) {
    struct statfs fsInfo {};
    if (::statfs(dir.c_str(), &fsInfo) != 0) return false;
    switch (static_cast<unsigned long>(fsInfo.f_type)) {
      case EXT4_SUPER_MAGIC:  // also ext2 and ext3
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC:
        break;
      default:
        return false;
    }
    struct statx folder {
    }, file{};
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &folder) != 0 || !(folder.stx_mask & STATX_MNT_ID))
      return false;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0) return errno == ENOENT;
    return (file.stx_mask & STATX_MNT_ID) && file.stx_mnt_id == folder.stx_mnt_id;
  }

  // Watches dir for name, and each folder above it for the next part of the path.
  bool watchChain(const std::string& dir, const std::string& name) {
    std::vector<std::pair<std::string, std::string>> chain;  // folder, name that matters in it
    chain.emplace_back(dir, name);
    for (std::string d = dir; d != "/";) {
      size_t slash = d.rfind('/');
      std::string part = d.substr(slash + 1);
      if (part.empty() || part == "." || part == "..") return false;
      std::string up = slash == 0 ? "/" : d.substr(0, slash);
      chain.emplace_back(up, part);
      d = up;
    }
    if (!localFile(dir, name)) return false;
    for (const auto& [folder, part] : chain) {
      auto known = folders_.find(folder);
      if (known != folders_.end()) {
        byWatch_[known->second].names.insert(part);
        continue;
      }
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // a link, or missing
      int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
      if (wd < 0) return false;  // out of watches: stats
      folders_[folder] = wd;
      auto& w = byWatch_[wd];
      w.folder = folder;
      w.names.insert(part);
    }
    return true;
  }

  struct Watched {
    std::string folder;
    std::set<std::string> names;
  };
  std::mutex mu_;
  int fd_ = -1;
  int mounts_ = -1;     // /proc/self/mountinfo: polled for changes of the mount table
  uint64_t owner_ = 0;  // the fork generation that made the descriptor
  bool failed_ = false;
  std::atomic<bool> ready_{false};  // fd_, mounts_ and owner_ are set and stay so
  std::atomic<int> looking_{0};     // threads in Count now
  std::atomic<uint64_t> count_{0};
  bool stale_ = false;  // a notice came: the watches are made afresh before they are trusted
  std::map<std::string, int> folders_;
  std::map<int, Watched> byWatch_;
};

}  // namespace

uint64_t ConfigNotices() { return FolderWatch::get().Count(); }

bool FileSnapshot::Stale(std::optional<uint64_t> counted) {
  std::vector<std::string> names = paths_();
  FolderWatch& watch = FolderWatch::get();
  std::lock_guard lk(mu_);
  // No notice since the last look found the files settled: their stamps are that look's.
  uint64_t notices = counted ? *counted : watch.Count();
  if (watched_ && notices == notices_ && names == names_) return false;
  watched_ = false;
  // The watches stand before the stats are taken, so a change after them is noticed.
  bool watchable = watch.Watch(names);
  notices = watch.Count();
  watchable = watchable && watch.Fresh();
  std::vector<Stamp> now;
  for (const auto& n : names) now.push_back(stampOf(n));
  auto wall = std::chrono::system_clock::now();
  bool settled = valid_ && now == last_ && names == names_;
  for (const auto& st : now)
    if (st.exists && std::chrono::system_clock::time_point(std::chrono::seconds(st.mtime_s)) +
                             std::chrono::nanoseconds(st.mtime_ns) >
                         loaded_ - std::chrono::seconds(2))
      settled = false;
  if (settled) {
    bool plain = std::all_of(now.begin(), now.end(), [](const Stamp& st) { return st.plain; });
    watched_ = plain && watchable;
    notices_ = notices;
    return false;
  }
  last_ = std::move(now);
  names_ = std::move(names);
  loaded_ = wall;
  valid_ = true;
  return true;
}

FileSnapshot::Stamp FileSnapshot::stampOf(const std::string& path) {
  struct stat st {};
  Stamp s;
  struct stat link {};
  bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (::stat(path.c_str(), &st) != 0) {
    s.plain = !isLink;
    return s;
  }
  s = {true,
       st.st_dev,
       st.st_ino,
       st.st_size,
       st.st_mtim.tv_sec,
       st.st_mtim.tv_nsec,
       st.st_ctim.tv_sec,
       st.st_ctim.tv_nsec,
       !isLink && st.st_nlink <= 1};
  return s;
}

}  // namespace varnox::gateway
