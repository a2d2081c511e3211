// A clock a test sets and moves by hand; thread-safe, so the code under test may read it
// from other threads while the test moves it. Advance moves the wall time and the monotonic
// reading alike; Set moves the wall time only (as a clock change does).
#pragma once

#include <mutex>

#include "base/clock.h"

namespace varnox::testutil {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = varnox::Now()) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  void Set(TimePoint t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  template <class Duration>
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace varnox::testutil
