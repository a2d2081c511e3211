#include "gateway/faillimiter.h"

namespace varnox::gateway {

FailLimiter::FailLimiter(int max, Steady::duration win, const varnox::Clock& clock)
    : max_(max), win_(win), clock_(&clock) {}

void FailLimiter::prune(const std::string& key, Steady::time_point t) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return;
  auto& list = it->second;
  // A failure exactly win old is dropped.
  while (!list.empty() && t - list.front() >= win_) list.pop_front();
  if (list.empty()) hits_.erase(it);
}

bool FailLimiter::Allow(const std::string& key) {
  std::lock_guard lk(mu_);
  prune(key, clock_->Steady());
  auto it = hits_.find(key);
  return it == hits_.end() || static_cast<int>(it->second.size()) < max_;
}

void FailLimiter::Fail(const std::string& key) {
  std::lock_guard lk(mu_);
  auto t = clock_->Steady();
  prune(key, t);
  hits_[key].push_back(t);
}

void FailLimiter::Clear(const std::string& key) {
  std::lock_guard lk(mu_);
  hits_.erase(key);
}

}  // namespace varnox::gateway
