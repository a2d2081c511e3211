#include "gateway/pricing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gateway/gateway_test_util.h"
#include "vxve1/vxve1.h"

namespace varnox::gateway {
namespace {

using testing::GatewayHome;

// A wall-clock time given in China Standard Time.
TimePoint CST(const char* rfc) {
  auto t = ParseRFC3339(std::string(rfc) + "+08:00");
  EXPECT_TRUE(t) << rfc;
  return *t;
}

class PricingTest : public GatewayHome {};

TEST_F(PricingTest, PeakHoursWeekendsAndHolidays) {
  Pricing p = LoadPricing();
  auto in1m = [&](const char* when) { return p.CostOf("deepseek-flash", false, CST(when), 1000000, 0, 0, 0).cost; };
  EXPECT_DOUBLE_EQ(in1m("2026-12-09T10:30:00"), 2);  // a Wednesday
  EXPECT_DOUBLE_EQ(in1m("2026-12-09T12:30:00"), 1);
  EXPECT_DOUBLE_EQ(in1m("2026-12-09T09:00:00"), 2);
  EXPECT_DOUBLE_EQ(in1m("2026-12-09T08:59:00"), 1);
  EXPECT_DOUBLE_EQ(in1m("2026-12-12T10:30:00"), 1);  // a Saturday
  p.Holidays = {" 2026-12-09 "};
  EXPECT_DOUBLE_EQ(in1m("2026-12-09T10:30:00"), 1);
  // The same instant given in UTC lands on the same CST hour.
  EXPECT_TRUE(isPeakAt(*ParseRFC3339("2026-12-09T02:30:00Z"), "09:00-12:00", {}));
  EXPECT_FALSE(isPeakAt(*ParseRFC3339("2026-12-09T02:30:00Z"), "18:00-09:00", {}));
  EXPECT_FALSE(isPeakAt(*ParseRFC3339("2026-12-09T02:30:00Z"), "09:00-24:00,bad", {}));
}

TEST_F(PricingTest, TiersAndCachedTokens) {
  Pricing p = LoadPricing();
  TimePoint t = CST("2026-12-09T10:30:00");
  EXPECT_DOUBLE_EQ(p.CostOf("MiniMax-M3", false, t, 512000, 0, 0, 0).cost, 512000 * 2.1 / 1e6);
  EXPECT_DOUBLE_EQ(p.CostOf("MiniMax-M3", false, t, 512001, 0, 0, 0).cost, 512001 * 4.2 / 1e6);
  // Anthropic counting: cached tokens lift the tier input.
  EXPECT_DOUBLE_EQ(p.CostOf("MiniMax-M3", true, t, 1000, 0, 600000, 0).cost, (1000 * 4.2 + 600000 * 0.84) / 1e6);
  EXPECT_DOUBLE_EQ(p.CostOf("MiniMax-M3", false, t, 1000, 0, 600000, 0).cost, 600000 * 0.42 / 1e6);
  EXPECT_DOUBLE_EQ(p.CostOf("MiniMax-M4", false, t, 10000, 0, 4000, 0).cost, (6000 * 5 + 4000 * 0.3) / 1e6);
  auto m4 = p.CostOf("MiniMax-M4", false, t, 1000000, 1000000, 0, 0);
  EXPECT_TRUE(m4.found);
  EXPECT_EQ(m4.currency, "CNY");
  EXPECT_DOUBLE_EQ(m4.cost, 25);
  EXPECT_FALSE(p.CostOf("nope", false, t, 1, 1, 0, 0).found);
  p.Models["plain"] = ModelPrice{.Input = 3, .Output = 1, .CacheWrite = 2};
  EXPECT_DOUBLE_EQ(p.CostOf("plain", true, t, 0, 0, 1000000, 1000000).cost, 3 + 2);  // cache read at input rate
}

TEST_F(PricingTest, OverridesSetAndUnset) {
  ModelPrice mine{.Input = 1.5, .Output = 2};
  ASSERT_TRUE(SetPrice("MiniMax-M3", mine));
  std::string raw = testing::ReadAll(pricingPath());
  EXPECT_TRUE(raw.starts_with("VXVE1"));
  EXPECT_EQ(testing::ModeOf(pricingPath()), 0600u);
  auto opened = vxve1::Open(raw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened,
            "{\n  \"models\": {\n    \"MiniMax-M3\": {\n      \"input\": 1.5,\n      \"output\": 2,\n"
            "      \"currency\": \"CNY\"\n    }\n  }\n}");
  Pricing p = LoadPricing();
  EXPECT_TRUE(p.Models["MiniMax-M3"].Tiers.empty());
  EXPECT_FALSE(p.Models["MiniMax-M3"].Verified());
  ASSERT_TRUE(UnsetPrice("MiniMax-M3"));
  EXPECT_EQ(LoadPricing().Models["MiniMax-M3"].Tiers.size(), 1u);
  auto none = UnsetPrice("MiniMax-M3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "gateway: 没有该模型的覆盖价：MiniMax-M3");
  EXPECT_EQ(SetPrice("", mine).error().message(), "gateway: 模型名不能为空");
  EXPECT_EQ(SetPrice("m", ModelPrice{.Input = 1, .Output = -2}).error().message(), "gateway: 价格不能为负");
}

// A file that does not decode is kept, and no save drops the overrides it may hold.
TEST_F(PricingTest, UndecodableFileIsNeverOverwritten) {
  ASSERT_TRUE(SetPrice("a", ModelPrice{.Input = 1, .Output = 1}));
  std::string raw = testing::ReadAll(pricingPath());
  testing::WriteAll(pricingPath(), raw.substr(0, raw.size() - 3));
  EXPECT_EQ(LoadPricing().Models.count("a"), 0u);  // reading never fails: the built-in table
  EXPECT_FALSE(SetPrice("b", ModelPrice{.Input = 1, .Output = 1}));
  EXPECT_FALSE(UnsetPrice("a"));
  EXPECT_EQ(testing::ReadAll(pricingPath()), raw.substr(0, raw.size() - 3));
  // Plain JSON is read too; holidays survive a change.
  testing::WriteAll(pricingPath(),
                    R"({"models":{"x":{"input":1,"output":2,"currency":"USD"}},"holidays":["2026-10-01"]})");
  ASSERT_TRUE(SetPrice("y", ModelPrice{.Input = 1, .Output = 1}));
  Pricing p = LoadPricing();
  EXPECT_EQ(p.Models["x"].Currency, "USD");
  EXPECT_EQ(p.Holidays, std::vector<std::string>{"2026-10-01"});
}

}  // namespace
}  // namespace varnox::gateway
