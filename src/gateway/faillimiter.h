// Sliding-window failure counter: the front door (and the project API, with its own one)
// asks Allow before judging credentials, records a Fail on a refusal and Clears on success.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace varnox::gateway {

class FailLimiter {
 public:
  using Steady = std::chrono::steady_clock;

  // max failures within win, timed by clock's monotonic reading (it must outlive the limiter).
  explicit FailLimiter(int max = 30, Steady::duration win = std::chrono::seconds(60),
                       const varnox::Clock& clock = SystemClock());

  // Fewer than max failures of key remain in the window.
  bool Allow(const std::string& key);
  // Records one failure of key now.
  void Fail(const std::string& key);
  // Forgets every failure of key.
  void Clear(const std::string& key);

 private:
  void prune(const std::string& key, Steady::time_point now);  // mu_ held

  std::mutex mu_;
  int max_;
  Steady::duration win_;
  std::map<std::string, std::deque<Steady::time_point>> hits_;
  const varnox::Clock* clock_;
};

}  // namespace varnox::gateway
