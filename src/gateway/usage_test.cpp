#include "gateway/usage.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "base/timefmt.h"
#include "gateway/gateway_test_util.h"
#include "gateway/pricing.h"

namespace varnox::gateway {
namespace {

class UsageTest : public testing::GatewayHome {
 protected:
  void SetUp() override {
    GatewayHome::SetUp();
    env_.Set("TZ", "CST-8");  // a zone without the zone database: UTC+8
    tzset();
    std::filesystem::create_directories(root_ + "/audit");
  }
  void TearDown() override {
    GatewayHome::TearDown();
    tzset();
  }
  void Add(Json rec) {
    rec["event"] = rec.value("event", "proxy");
    if (!rec.contains("ts")) rec["ts"] = RFC3339NanoUTC(Now());
    lines_ += JsonCompact(rec) + "\n";
    testing::WriteAll(root_ + "/audit/gateway.jsonl", lines_);
  }
  std::vector<UsageRow> Rows(int days = 7) {
    auto r = LoadUsage(days);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<UsageRow>{};
  }
  std::string lines_;
};

TEST_F(UsageTest, NoStreamIsNoRows) {
  std::filesystem::remove_all(root_ + "/audit");
  auto r = LoadUsage(7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(UsageTest, CountsErrorsTokensAndPrices) {
  Add({{"status", 200},
       {"family", "openai"},
       {"ms", 10},
       {"model", "MiniMax-M4"},
       {"provider", "minimax"},
       {"input_tokens", 1000000},
       {"output_tokens", 1000000}});
  Add({{"status", 500}, {"family", "openai"}, {"ms", 21}, {"model", "MiniMax-M4"}, {"provider", "minimax"}});
  Add({{"status", 399}, {"family", "openai"}, {"ms", 1.9}, {"resp_model", "MiniMax-M4"}, {"provider", "minimax"}});
  Add({{"status", 200},
       {"family", "anthropic"},
       {"resp_model", "unknown-model"},
       {"input_tokens", 100},
       {"output_tokens", 50},
       {"cache_read_tokens", 1000},
       {"cache_write_tokens", 10}});
  Add({{"status", 200},
       {"family", "default"},
       {"model", "other"},
       {"input_tokens", 100},
       {"output_tokens", 50},
       {"cache_read_tokens", 1000},
       {"cache_write_tokens", 10}});
  Add({{"event", "local-echo"}, {"status", 200}});
  Add({{"status", 200}, {"model", "old"}, {"ts", RFC3339NanoUTC(Now() - std::chrono::hours(24 * 8))}});
  Add({{"status", 200}, {"model", "future"}, {"ts", RFC3339NanoUTC(Now() + std::chrono::hours(1))}});
  lines_ += "not json\n";

  auto rows = Rows();
  ASSERT_GE(rows.size(), 4u);
  const UsageRow* m4 = nullptr;
  const UsageRow* unknown = nullptr;
  const UsageRow* other = nullptr;
  bool future = false, old = false;
  for (const auto& r : rows) {
    if (r.Model == "MiniMax-M4") m4 = &r;
    if (r.Model == "unknown-model") unknown = &r;
    if (r.Model == "other") other = &r;
    future |= r.Model == "future";
    old |= r.Model == "old";
  }
  EXPECT_TRUE(future);
  EXPECT_FALSE(old);
  ASSERT_TRUE(m4 && unknown && other);
  EXPECT_EQ(m4->Requests, 3);
  EXPECT_EQ(m4->Errors, 1);
  EXPECT_EQ(m4->AvgMS, 10);  // (10 + 21 + 1) / 3
  EXPECT_EQ(m4->TokenRequests, 1);
  EXPECT_DOUBLE_EQ(m4->Cost, 25);
  EXPECT_EQ(m4->Currency, "CNY");
  EXPECT_TRUE(m4->Priced);
  EXPECT_TRUE(m4->PriceVerified);
  EXPECT_EQ(m4->Family, "openai");
  EXPECT_EQ(unknown->TotalTokens, 1160);
  EXPECT_EQ(unknown->UnpricedRequests, 1);
  EXPECT_FALSE(unknown->Priced);
  EXPECT_EQ(other->TotalTokens, 150);
  EXPECT_EQ(UsageRowJson(*m4).dump(),
            R"({"day":")" + m4->Day +
                R"(","provider":"minimax","family":"openai","model":"MiniMax-M4","requests":3,"errors":1,"avg_ms":10,)"
                R"("input_tokens":1000000,"output_tokens":1000000,"cache_read_tokens":0,"cache_write_tokens":0,)"
                R"("token_requests":1,"total_tokens":2000000,"cost":25.0,"currency":"CNY","priced":true,)"
                R"("unpriced_requests":0,"price_verified":true})");
}

TEST_F(UsageTest, LocalDaysAndOrder) {
  // 23:30 and 00:30 in UTC+8 fall on two consecutive local days.
  Add({{"status", 200}, {"model", "a"}, {"provider", "p"}, {"ts", "2026-12-20T15:30:00Z"}});
  Add({{"status", 200}, {"model", "a"}, {"provider", "p"}, {"ts", "2026-12-20T16:30:00Z"}});
  Add({{"status", 200},
       {"model", "b"},
       {
           "provider",
           "",
       },
       {"ts", "2026-12-20T16:40:00Z"}});
  Add({{"status", 200}, {"model", "a"}, {"ts", "2026-12-20T16:45:00Z"}});
  auto rows = Rows(400);
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char *day, *provider, *model;
  } want[] = {{"2026-12-21", "", "a"}, {"2026-12-21", "", "b"}, {"2026-12-21", "p", "a"}, {"2026-12-20", "p", "a"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].Day, want[i].day) << i;
    EXPECT_EQ(rows[i].Provider, want[i].provider) << i;
    EXPECT_EQ(rows[i].Model, want[i].model) << i;
    EXPECT_EQ(rows[i].Requests, 1);
  }
  EXPECT_FALSE(rows[3].Priced);
  EXPECT_TRUE(rows[3].Currency.empty());
}

}  // namespace
}  // namespace varnox::gateway
