#include "gateway/faillimiter.h"

#include <gtest/gtest.h>

namespace varnox::gateway {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  FailLimiter::Clock::time_point t{};
  FailLimiter::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(FailLimiter, WindowSlides) {
  FakeClock c;
  FailLimiter lim(30, 60s, c.fn());
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Clear("never-seen");
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(lim.Allow("auth")) << i;
    lim.Fail("auth");
    c.t += 1s;
  }
  EXPECT_FALSE(lim.Allow("auth"));
  EXPECT_TRUE(lim.Allow("other"));
  // 60 s after the first failure it has aged out: one more attempt.
  c.t = FailLimiter::Clock::time_point{} + 60s;
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Fail("auth");
  EXPECT_FALSE(lim.Allow("auth"));
  c.t += 1s;  // the failure at 1 s ages out too
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Clear("auth");
  EXPECT_TRUE(lim.Allow("auth"));
}

TEST(FailLimiter, AllRecordsAge) {
  FakeClock c;
  FailLimiter lim(2, 10s, c.fn());
  lim.Fail("k");
  lim.Fail("k");
  EXPECT_FALSE(lim.Allow("k"));
  c.t += 10s;  // exactly the window: dropped
  EXPECT_TRUE(lim.Allow("k"));
}

}  // namespace
}  // namespace varnox::gateway
