#include "gateway/usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <tuple>

#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "gateway/pricing.h"
#include "vxault/vxault.h"

namespace varnox::gateway {

namespace {

constexpr size_t kMaxLine = 4 << 20;

struct acc {
  int64_t req = 0, errN = 0, msSum = 0;
  std::string family;
  int64_t in = 0, out = 0, cache = 0, cacheWrite = 0, total = 0;
  int64_t tokenReqs = 0;
  double cost = 0;
  std::string cur;
  int64_t pricedEvents = 0, unpricedEvents = 0;
};

std::string localDay(TimePoint t) {
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Now minus days calendar days in local time.
TimePoint cutOff(int days) {
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  time_t then = mktime(&tm);
  auto frac = Now().time_since_epoch() - std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch());
  return TimePoint(std::chrono::seconds(then)) + frac;
}

int64_t whole(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

std::string text(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json UsageRowJson(const UsageRow& r) {
  Json j = Json::object();
  j["day"] = r.Day;
  j["provider"] = r.Provider;
  j["family"] = r.Family;
  j["model"] = r.Model;
  j["requests"] = r.Requests;
  j["errors"] = r.Errors;
  j["avg_ms"] = r.AvgMS;
  j["input_tokens"] = r.InputTokens;
  j["output_tokens"] = r.OutputTokens;
  j["cache_read_tokens"] = r.CacheTokens;
  j["cache_write_tokens"] = r.CacheWriteTokens;
  j["token_requests"] = r.TokenRequests;
  j["total_tokens"] = r.TotalTokens;
  if (r.Cost != 0) j["cost"] = r.Cost;
  if (!r.Currency.empty()) j["currency"] = r.Currency;
  j["priced"] = r.Priced;
  j["unpriced_requests"] = r.UnpricedRequests;
  j["price_verified"] = r.PriceVerified;
  return j;
}

Result<std::optional<std::vector<UsageRow>>> LoadUsage(int days) {
  std::string path = vxault::Root() + "/audit/gateway.jsonl";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<UsageRow>>();
    return Fail(fsutil::PathError("open", path, errno));
  }
  if (days < 1) days = 7;
  TimePoint cut = cutOff(days);
  Pricing prices = LoadPricing();

  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, acc> rows;
  auto handle = [&](std::string_view line) {
    Json rec = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!rec.is_object() || text(rec, "event") != "proxy") return;
    auto ts = ParseRFC3339(text(rec, "ts"));
    if (!ts || *ts < cut) return;
    std::string provider = text(rec, "provider"), family = text(rec, "family");
    std::string model = text(rec, "model");
    if (model.empty()) model = text(rec, "resp_model");
    auto [it, fresh] = rows.try_emplace(Key{localDay(*ts), provider, model});
    acc& a = it->second;
    if (fresh) a.family = family;
    a.req++;
    a.msSum += whole(rec, "ms");
    if (whole(rec, "status") > 399) a.errN++;
    int64_t in = whole(rec, "input_tokens"), out = whole(rec, "output_tokens");
    if (in < 1 && out < 1) return;
    int64_t cr = whole(rec, "cache_read_tokens"), cw = whole(rec, "cache_write_tokens");
    a.in += in;
    a.out += out;
    a.cache += cr;
    a.cacheWrite += cw;
    bool anthropic = LowerASCII(family) == "anthropic";
    a.total += in + out + (anthropic ? cr + cw : 0);
    a.tokenReqs++;
    auto c = prices.CostOf(model, anthropic, *ts, in, out, cr, cw);
    if (c.found) {
      a.cost += c.cost;
      if (a.cur.empty()) a.cur = c.currency;
      a.pricedEvents++;
    } else {
      a.unpricedEvents++;
    }
  };

  std::string pending;
  char buf[65536];
  bool stop = false;
  while (!stop) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > kMaxLine) stop = true;  // an over-long line ends the reading
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (pending.size() > kMaxLine) {
        stop = true;
        break;
      }
      handle(pending);
      pending.clear();
    }
  }
  if (!stop && !pending.empty()) handle(pending);
  ::close(fd);

  std::vector<UsageRow> out;
  for (auto& [key, a] : rows) {
    UsageRow r;
    std::tie(r.Day, r.Provider, r.Model) = key;
    r.Family = a.family;
    r.Requests = a.req;
    r.Errors = a.errN;
    r.AvgMS = a.req > 0 ? a.msSum / a.req : 0;
    r.InputTokens = a.in;
    r.OutputTokens = a.out;
    r.CacheTokens = a.cache;
    r.CacheWriteTokens = a.cacheWrite;
    r.TokenRequests = a.tokenReqs;
    r.TotalTokens = a.total;
    if (a.tokenReqs > 0) {
      r.Cost = a.cost;
      r.Currency = a.cur;
      r.Priced = a.unpricedEvents == 0 && a.pricedEvents > 0;
      r.UnpricedRequests = a.unpricedEvents;
      auto p = prices.Models.find(r.Model);
      r.PriceVerified = p != prices.Models.end() && p->second.Verified();
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const UsageRow& a, const UsageRow& b) {
    if (a.Day != b.Day) return a.Day > b.Day;
    if (a.Provider != b.Provider) return a.Provider < b.Provider;
    return a.Model < b.Model;
  });
  return std::optional<std::vector<UsageRow>>(std::move(out));
}

}  // namespace varnox::gateway
