// Spreading the independent files of one vault command over the cores.
//
// ForEachIndex runs a step for items 0..n-1 on up to Jobs() threads (the calling thread is
// one of them). Items are claimed in index order, so when item k fails every item before k
// has been claimed and still runs to its end, while items after k that no thread has started
// yet are skipped: the failure reported is the one of the lowest failing index, the same one
// a run on one thread meets first. Callers gather results into slots by index and act on
// them in that order afterwards, so what they write and say does not depend on the threads.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace varnox {

// How many threads a command may use: the cores this process may run on, at most
// kMaxJobs, lowered (never raised) by VARNOX_JOBS; at least 1.
inline constexpr int kMaxJobs = 16;
int Jobs();
// The cores this process may run on (taskset narrows them); at least 1.
int UsableCores();

// Runs step(i) for every i < n (see above); Ok when every item succeeded, otherwise the
// error of the lowest failing index. A call from inside a step runs its items on the
// calling thread alone, so steps may use it without multiplying the threads.
Status ForEachIndex(size_t n, const std::function<Status(size_t)>& step);

// The right to run a few threads of one's own beside the pool's (the stages of one long
// stream, say): granted while the threads held this way, extra included, stay within
// Jobs(); never on one job. Given back when it goes. Whoever is refused does the work on its
// own thread.
class ExtraThreads {
 public:
  explicit ExtraThreads(int extra);
  ~ExtraThreads();
  ExtraThreads(const ExtraThreads&) = delete;
  ExtraThreads& operator=(const ExtraThreads&) = delete;
  bool granted() const { return held_ > 0; }

 private:
  int held_ = 0;
};

}  // namespace varnox
