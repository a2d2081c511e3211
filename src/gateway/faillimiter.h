// Sliding-window failure counter: the front door (and the project API, with its own one)
// asks Allow before judging credentials, records a Fail on a refusal and Clears on success.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace varnox::gateway {

class FailLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // max failures within win; now is the monotonic clock (tests pass their own).
  explicit FailLimiter(int max = 30, Clock::duration win = std::chrono::seconds(60), NowFn now = {});

  // Fewer than max failures of key remain in the window.
  bool Allow(const std::string& key);
  // Records one failure of key now.
  void Fail(const std::string& key);
  // Forgets every failure of key.
  void Clear(const std::string& key);

 private:
  void prune(const std::string& key, Clock::time_point now);  // mu_ held
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::mutex mu_;
  int max_;
  Clock::duration win_;
  std::map<std::string, std::deque<Clock::time_point>> hits_;
  NowFn now_;
};

}  // namespace varnox::gateway
