#include "safewalk/safewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fsutil.h"

namespace varnox::safewalk {

const Error ErrReadTimeout("safewalk: 读取超时（云盘/网络盘占位文件或特殊文件）");
const Error ErrNotRegular("不是普通文件");
const Error ErrTooLarge("超过读取上限");

namespace {

constexpr std::array<std::string_view, 11> kSkip = {
    "node_modules", ".venv", "venv", "__pycache__", ".gradle", ".cargo", "target", "Pods", ".next", ".nuxt", "vendor"};

// Entries of the folder fd in byte order, with their types (links not followed).
std::vector<Entry> ListAt(int dirfd) {
  std::vector<Entry> out;
  int dup = ::dup(dirfd);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    mode_t type = 0;
    switch (e->d_type) {
      case DT_REG:
        type = S_IFREG;
        break;
      case DT_DIR:
        type = S_IFDIR;
        break;
      case DT_LNK:
        type = S_IFLNK;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
        break;
      }
      default:
        type = S_IFIFO;  // any other kind is irregular; its exact kind does not matter
    }
    out.push_back(Entry{std::string(n), type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool Pruned(int fd, const Prune* prune) {
  if (!prune || prune->empty()) return false;
  struct stat st;
  return ::fstat(fd, &st) != 0 || prune->Holds(st.st_dev, st.st_ino);
}

Status WalkAt(int dirfd, const std::string& dir, int depth, int maxDepth,
              const std::function<Status(const std::string&, const Entry&)>& visit, const Prune* prune) {
  for (const auto& e : ListAt(dirfd)) {
    if (e.name.starts_with(".")) continue;
    std::string path = filepath::Join({dir, e.name});
    if (e.type == S_IFDIR) {
      if (depth + 1 > maxDepth || InSkipSet(e.name)) continue;
      int sub = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      if (Pruned(sub, prune)) {
        ::close(sub);
        continue;
      }
      Status st = WalkAt(sub, path, depth + 1, maxDepth, visit, prune);
      ::close(sub);
      if (!st) return st;
    } else if (e.type == S_IFREG) {
      if (auto st = visit(path, e); !st) return st;
    }
  }
  return Ok();
}

// Paths whose abandoned job has not finished yet. Never destroyed: an abandoned task may still
// finish while the process exits.
struct PendingSet {
  std::mutex mu;
  std::set<std::string> paths;
};
PendingSet& Pending() {
  static auto* p = new PendingSet;
  return *p;
}

// Background tasks are reused: a scan reads thousands of files and starting a thread for each
// would cost more than most reads. A task idle for a moment ends, so a watcher between its
// cycles holds no more than its abandoned reads.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> task;
};
struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> idle;
};
Pool& Workers() {
  static auto* p = new Pool;
  return *p;
}
constexpr auto kIdleExit = std::chrono::milliseconds(200);

void WorkerLoop(std::shared_ptr<Worker> w) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(w->mu);
      if (!w->cv.wait_for(lk, kIdleExit, [&] { return static_cast<bool>(w->task); })) {
        lk.unlock();
        std::lock_guard<std::mutex> g(Workers().mu);
        auto& idle = Workers().idle;
        if (auto it = std::find(idle.begin(), idle.end(), w); it != idle.end()) {
          idle.erase(it);
          return;
        }
        continue;  // taken from the idle list meanwhile: its task is on the way
      }
      task = std::move(w->task);
      w->task = nullptr;
    }
    task();
    std::lock_guard<std::mutex> g(Workers().mu);
    Workers().idle.push_back(w);
  }
}

bool Submit(std::function<void()> task) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> g(Workers().mu);
    if (!Workers().idle.empty()) {
      w = std::move(Workers().idle.back());
      Workers().idle.pop_back();
    }
  }
  if (!w) {
    w = std::make_shared<Worker>();
    try {
      std::thread(WorkerLoop, w).detach();
    } catch (const std::exception&) {
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->task = std::move(task);
  }
  w->cv.notify_one();
  return true;
}

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cancelled{false};
  Result<std::string> result = std::string();
};

}  // namespace

bool InSkipSet(std::string_view name) { return std::find(kSkip.begin(), kSkip.end(), name) != kSkip.end(); }

void Prune::Add(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) dirs_.insert({st.st_dev, st.st_ino});
}

Status Walk(const std::string& root, int maxDepth,
            const std::function<Status(const std::string& path, const Entry& entry)>& visit, const Prune* prune) {
  if (maxDepth < 0) maxDepth = 0;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Ok();
  if (Pruned(fd, prune)) {
    ::close(fd);
    return Ok();
  }
  Status st = WalkAt(fd, root, 0, maxDepth, visit, prune);
  ::close(fd);
  return st;
}

Result<int> OpenRegular(const std::string& path, int64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fsutil::PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrNotRegular);
  }
  if (size) *size = st.st_size;
  return fd;
}

Result<std::string> RunBounded(const std::string& path, std::chrono::nanoseconds timeout,
                               std::function<Result<std::string>(const std::atomic<bool>& cancelled)> job) {
  if (timeout < std::chrono::nanoseconds(1)) timeout = kDefaultReadTimeout;
  {
    std::lock_guard<std::mutex> g(Pending().mu);
    if (Pending().paths.contains(path)) return Fail(ErrReadTimeout);
  }
  auto slot = std::make_shared<Slot>();
  bool started = Submit([slot, path, job = std::move(job)] {
    Result<std::string> r = job(slot->cancelled);
    std::lock_guard<std::mutex> g(slot->mu);
    slot->result = std::move(r);
    slot->done = true;
    slot->cv.notify_all();
    if (slot->cancelled) {
      std::lock_guard<std::mutex> pg(Pending().mu);
      Pending().paths.erase(path);
    }
  });
  if (!started) return Fail(Error("safewalk: 无法启动读取任务"));
  std::unique_lock<std::mutex> lk(slot->mu);
  if (slot->cv.wait_for(lk, timeout, [&] { return slot->done; })) return std::move(slot->result);
  // Marked under the slot's lock, so the task either sees the flag and clears the entry, or
  // has not finished yet and will.
  {
    std::lock_guard<std::mutex> pg(Pending().mu);
    Pending().paths.insert(path);
  }
  slot->cancelled = true;
  return Fail(ErrReadTimeout);
}

int PendingReads() {
  std::lock_guard<std::mutex> g(Pending().mu);
  return static_cast<int>(Pending().paths.size());
}

Result<std::string> ReadFile(const std::string& path, std::chrono::nanoseconds timeout, int64_t maxBytes) {
  return RunBounded(path, timeout, [path, maxBytes](const std::atomic<bool>& cancelled) -> Result<std::string> {
    auto fd = OpenRegular(path);
    if (!fd) return Fail(fd.error());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      if (cancelled) break;
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(*fd);
        return Fail(fsutil::PathError("read", path, err));
      }
      if (n == 0) break;
      if (static_cast<int64_t>(out.size()) + n > maxBytes) {
        ::close(*fd);
        return Fail(ErrTooLarge);
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(*fd);
    return out;
  });
}

}  // namespace varnox::safewalk
