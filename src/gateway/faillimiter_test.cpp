#include "gateway/faillimiter.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace varnox::gateway {
namespace {

using namespace std::chrono_literals;

TEST(FailLimiter, WindowSlides) {
  testutil::FakeClock c;
  FailLimiter lim(30, 60s, c);
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Clear("never-seen");
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(lim.Allow("auth")) << i;
    lim.Fail("auth");
    c.Advance(1s);
  }
  EXPECT_FALSE(lim.Allow("auth"));
  EXPECT_TRUE(lim.Allow("other"));
  // 60 s after the first failure it has aged out: one more attempt.
  c.Advance(30s);
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Fail("auth");
  EXPECT_FALSE(lim.Allow("auth"));
  c.Advance(1s);  // the failure at 1 s ages out too
  EXPECT_TRUE(lim.Allow("auth"));
  lim.Clear("auth");
  EXPECT_TRUE(lim.Allow("auth"));
}

TEST(FailLimiter, AllRecordsAge) {
  testutil::FakeClock c;
  FailLimiter lim(2, 10s, c);
  lim.Fail("k");
  lim.Fail("k");
  EXPECT_FALSE(lim.Allow("k"));
  c.Set(c.Now() + 1h);  // a wall-clock jump ages nothing
  EXPECT_FALSE(lim.Allow("k"));
  c.Advance(10s);  // exactly the window: dropped
  EXPECT_TRUE(lim.Allow("k"));
}

}  // namespace
}  // namespace varnox::gateway
