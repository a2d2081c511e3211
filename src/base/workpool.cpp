#include "base/workpool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace varnox {
namespace {

thread_local bool tInStep = false;

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

namespace {

// Threads kept between calls, so a command that runs many small batches does not pay for
// making and joining threads each time. One call at a time uses them (a second caller at the
// same moment makes its own, as before); they wait on a condition variable between calls and
// are never joined (the process ends with them waiting). A forked child starts without any.
class Helpers {
 public:
  // Runs work on the calling thread and on up to n kept threads; returns when all are done.
  // False (nothing run) when another call holds the helpers.
  bool Run(const std::function<void()>& work, size_t n) {
    std::unique_lock run(runMu_, std::try_to_lock);
    if (!run.owns_lock()) return false;
    {
      std::lock_guard lock(mu_);
      while (threads_ < n) {
        std::thread([this] { Loop(); }).detach();
        ++threads_;
      }
      job_ = &work;
      slots_ = n;
    }
    cv_.notify_all();
    work();
    std::unique_lock lock(mu_);
    slots_ = 0;  // every item is claimed by now: a helper not yet started has nothing to do
    done_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return slots_ > 0; });
      --slots_;
      ++active_;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::mutex runMu_, mu_;
  std::condition_variable cv_, done_;
  const std::function<void()>* job_ = nullptr;
  size_t slots_ = 0, active_ = 0, threads_ = 0;
};

Helpers* gHelpers = nullptr;
std::once_flag gAtFork;

Helpers& TheHelpers() {
  std::call_once(gAtFork, [] { pthread_atfork(nullptr, nullptr, [] { gHelpers = nullptr; }); });
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!gHelpers) gHelpers = new Helpers();  // kept for the life of the process
  return *gHelpers;
}

}  // namespace

int Jobs() {
  int n = std::min(UsableCores(), kMaxJobs);
  if (auto v = settings::Get(settings::kJobs)) {
    int want = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), want);
    if (ec == std::errc() && end == v->data() + v->size() && want >= 1) n = std::min(n, want);
  }
  return std::max(n, 1);
}

namespace {
std::atomic<int> gExtraThreads{0};
}  // namespace

ExtraThreads::ExtraThreads(int extra) {
  const int jobs = Jobs();
  if (jobs < 2 || extra < 1) return;
  int now = gExtraThreads.load();
  while (now + extra <= jobs)
    if (gExtraThreads.compare_exchange_weak(now, now + extra)) {
      held_ = extra;
      return;
    }
}

ExtraThreads::~ExtraThreads() {
  if (held_) gExtraThreads.fetch_sub(held_);
}

Status ForEachIndex(size_t n, const std::function<Status(size_t)>& step) {
  if (n == 0) return Ok();
  size_t threads = tInStep ? 1 : std::min<size_t>(static_cast<size_t>(Jobs()), n);
  if (threads == 1) {
    for (size_t i = 0; i < n; ++i)
      if (auto st = step(i); !st) return st;
    return Ok();
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> stopAt{n};  // lowest failing index so far; nothing at or past it starts
  std::mutex mu;
  std::optional<Error> firstErr;
  std::exception_ptr firstThrown;
  size_t firstIdx = n;
  auto work = [&] {
    tInStep = true;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= stopAt.load()) break;
      Status st = Ok();
      std::exception_ptr thrown;
      try {
        st = step(i);
      } catch (...) {
        thrown = std::current_exception();  // rethrown on the calling thread, as one thread would
      }
      if (st && !thrown) continue;
      size_t cur = stopAt.load();  // first: no thread starts past i from now on
      while (i < cur && !stopAt.compare_exchange_weak(cur, i)) {
      }
      std::lock_guard lock(mu);
      if (i < firstIdx) {
        firstIdx = i;
        firstThrown = thrown;
        if (!thrown) firstErr = st.error();
      }
    }
    tInStep = false;
  };
  const std::function<void()> job = work;
  if (!TheHelpers().Run(job, threads - 1)) {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }  // joined here
  if (firstThrown) std::rethrow_exception(firstThrown);
  if (firstErr) return Fail(*firstErr);
  return Ok();
}

}  // namespace varnox
