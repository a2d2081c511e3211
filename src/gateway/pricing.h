// Model prices per million tokens: the built-in table, the user's overrides sealed in
// <root>/gateway/pricing.json, and the cost of one call with tiers by input size and
// off-peak prices by the time of day in China Standard Time (weekends and listed holidays
// off-peak). The usage report prices every call with CostOf; `gateway pricing` lists and
// edits the overrides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace varnox::gateway {

struct PriceTier {
  int64_t AboveInputTokens = 0;
  double Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
  std::string Currency;
};

struct ModelPrice {
  double Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
  std::string Currency;
  std::vector<PriceTier> Tiers;
  std::shared_ptr<ModelPrice> OffPeak;  // none: no off-peak price
  std::string PeakWindows, Source, VerifiedAt, Note;

  bool Verified() const { return !Source.empty() && !VerifiedAt.empty(); }
};

struct CallCost {
  std::string currency;
  bool found = false;
  double cost = 0;
};

struct Pricing {
  std::map<std::string, ModelPrice> Models;
  std::vector<std::string> Holidays;

  std::vector<std::string> SortedModels() const;
  // excludesCached: the input count leaves cached tokens out (the Anthropic family's way).
  CallCost CostOf(const std::string& model, bool excludesCached, TimePoint t, int64_t in, int64_t out,
                  int64_t cacheRead, int64_t cacheWrite) const;
};

Json PriceJson(const ModelPrice& p);
Json PricingJson(const Pricing& p);

// <root>/gateway/pricing.json.
std::string pricingPath();
// Overrides plus every built-in price without one; never fails.
Pricing LoadPricing();
// The built-in table.
std::map<std::string, ModelPrice> BuiltinPrices();
Status SetPrice(const std::string& model, ModelPrice price);
Status UnsetPrice(const std::string& model);
Status SavePricing(const std::map<std::string, ModelPrice>& models, const std::vector<std::string>& holidays);

// The peak-time zone: UTC+8 (no zone database here; the same as Asia/Shanghai since 1991).
bool isPeakAt(TimePoint t, const std::string& windows, const std::vector<std::string>& holidays);

}  // namespace varnox::gateway
