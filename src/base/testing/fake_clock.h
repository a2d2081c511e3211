// A clock a test sets and moves by hand; thread-safe, so the code under test may read it
// from other threads while the test moves it.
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
  void Set(TimePoint t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  template <class Duration>
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace varnox::testutil
