// The usage report: the "proxy" records of <root>/audit/gateway.jsonl per local day,
// provider and model, with token sums and the estimated cost (CostOf of the price table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace varnox::gateway {

struct UsageRow {
  std::string Day, Provider, Family, Model;
  int64_t Requests = 0, Errors = 0, AvgMS = 0;
  int64_t InputTokens = 0, OutputTokens = 0, CacheTokens = 0, CacheWriteTokens = 0;
  int64_t TokenRequests = 0, TotalTokens = 0;
  double Cost = 0;
  std::string Currency;
  bool Priced = false;
  int64_t UnpricedRequests = 0;
  bool PriceVerified = false;
};

Json UsageRowJson(const UsageRow& r);

// The rows of the last days days (7 when below 1); none when the stream does not exist.
Result<std::optional<std::vector<UsageRow>>> LoadUsage(int days);

}  // namespace varnox::gateway
