#include "base/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/env_test_util.h"
#include "base/settings.h"
#include "base/strfmt.h"

namespace varnox {
namespace {

TEST(WorkPool, JobsFollowsTheSettingDownwardOnly) {
  testutil::ScopedEnv env;
  std::string name(settings::kJobs.name);
  env.Set(name, std::nullopt);
  int all = Jobs();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, kMaxJobs);
  for (auto [value, want] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"100000", all}, {"0", all}, {"-3", all}, {"2x", all}, {"", all}}) {
    env.Set(name, value);
    EXPECT_EQ(Jobs(), want) << value;
  }
}

// Several items fail; whatever the threads do, the error is the lowest failing index's,
// everything before it ran, and once it failed the rest stop starting. Item 503 marks its
// failure before it returns, and its thread may be descheduled in between while the others
// go on claiming items, so the bound only says the pool stopped long before the end (without
// the stop nearly all of the 1 496 later items would start). A later item takes 2 ms, so seven
// threads reach the bound only if that thread stays off its core for some 140 ms.
TEST(WorkPool, FirstFailureInIndexOrderStopsTheRest) {
  testutil::ScopedEnv env;
  for (const char* jobs : {"1", "8"}) {
    env.Set(std::string(settings::kJobs.name), jobs);
    for (int round = 0; round < 20; ++round) {
      const size_t n = 2000;
      std::vector<std::atomic<int>> ran(n);
      std::atomic<bool> failed{false};
      std::atomic<int> startedAfter{0};
      auto st = ForEachIndex(n, [&](size_t i) -> Status {
        if (failed) ++startedAfter;
        ran[i] = 1;
        if (i > 503) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i == 1200 || i == 1999) return Fail(Sprintf("item %d", static_cast<int64_t>(i)));
        if (i == 503) {
          failed = true;
          return Fail("item 503");
        }
        return Ok();
      });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "item 503") << jobs;
      for (size_t i = 0; i < 503; ++i) ASSERT_TRUE(ran[i]) << i;
      EXPECT_LT(startedAfter, 500) << jobs;
      if (std::string(jobs) == "1") EXPECT_EQ(startedAfter, 0);
    }
  }
}

TEST(WorkPool, AllItemsRunOnceAndNestedCallsStayOnTheirThread) {
  testutil::ScopedEnv env;
  env.Set(std::string(settings::kJobs.name), "8");
  std::vector<std::atomic<int>> hits(500);
  std::atomic<int> nestedElsewhere{0};
  auto st = ForEachIndex(hits.size(), [&](size_t i) -> Status {
    ++hits[i];
    auto self = std::this_thread::get_id();
    return ForEachIndex(3, [&](size_t) -> Status {
      if (std::this_thread::get_id() != self) ++nestedElsewhere;
      return Ok();
    });
  });
  EXPECT_TRUE(st);
  for (auto& h : hits) EXPECT_EQ(h, 1);
  EXPECT_EQ(nestedElsewhere, 0);
  EXPECT_TRUE(ForEachIndex(0, [](size_t) -> Status { return Fail("never"); }));
  // An exception leaves the step on the calling thread, as it would with one thread.
  EXPECT_THROW((void)ForEachIndex(100,
                                  [](size_t i) -> Status {
                                    if (i == 42) throw std::runtime_error("boom");
                                    return Ok();
                                  }),
               std::runtime_error);
}

TEST(WorkPool, ExtraThreadsStayWithinTheJobs) {
  testutil::ScopedEnv env;
  std::string name(settings::kJobs.name);
  env.Set(name, "1");
  EXPECT_FALSE(ExtraThreads(1).granted());
  env.Set(name, std::nullopt);
  const int jobs = Jobs();
  if (jobs < 2) GTEST_SKIP() << "one core";
  {
    ExtraThreads all(jobs);
    EXPECT_TRUE(all.granted());
    EXPECT_FALSE(ExtraThreads(1).granted());
  }
  ExtraThreads some(jobs - 1);
  EXPECT_TRUE(some.granted());  // given back
  EXPECT_TRUE(ExtraThreads(1).granted());
  EXPECT_FALSE(ExtraThreads(2).granted());
}

}  // namespace
}  // namespace varnox
