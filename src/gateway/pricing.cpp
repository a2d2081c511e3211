#include "gateway/pricing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/config_files.h"

namespace varnox::gateway {

namespace {

constexpr const char* kMiniMaxPricing = "https://platform.minimaxi.com/document/Price";
constexpr const char* kDeepSeekPricing = "https://api-docs.deepseek.com/zh-cn/quick_start/pricing";
constexpr int64_t kPeakZoneOffset = 8 * 3600;  // China Standard Time

ModelPrice price(double in, double out, double cache) {
  ModelPrice p;
  p.Input = in;
  p.Output = out;
  p.CacheRead = cache;
  p.Currency = "CNY";
  return p;
}

Json tierJson(const PriceTier& t) {
  Json j = Json::object();
  j["above_input_tokens"] = t.AboveInputTokens;
  j["input"] = t.Input;
  j["output"] = t.Output;
  if (t.CacheRead != 0) j["cache_read"] = t.CacheRead;
  if (t.CacheWrite != 0) j["cache_write"] = t.CacheWrite;
  if (!t.Currency.empty()) j["currency"] = t.Currency;
  return j;
}

// Decoding as the standard decoder does: members of the wrong type fail the whole file.
double num(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::runtime_error(std::string("pricing: ") + k + " 不是数字");
  return it->get<double>();
}
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("pricing: ") + k + " 不是文本");
  return it->get<std::string>();
}

ModelPrice priceFrom(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("pricing: 价格不是对象");
  ModelPrice p;
  p.Input = num(j, "input");
  p.Output = num(j, "output");
  p.CacheRead = num(j, "cache_read");
  p.CacheWrite = num(j, "cache_write");
  p.Currency = str(j, "currency");
  if (auto it = j.find("tiers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("pricing: tiers 不是列表");
    for (const auto& t : *it) {
      if (!t.is_object()) throw std::runtime_error("pricing: tier 不是对象");
      PriceTier pt;
      pt.AboveInputTokens = static_cast<int64_t>(num(t, "above_input_tokens"));
      pt.Input = num(t, "input");
      pt.Output = num(t, "output");
      pt.CacheRead = num(t, "cache_read");
      pt.CacheWrite = num(t, "cache_write");
      pt.Currency = str(t, "currency");
      p.Tiers.push_back(pt);
    }
  }
  if (auto it = j.find("off_peak"); it != j.end() && !it->is_null())
    p.OffPeak = std::make_shared<ModelPrice>(priceFrom(*it));
  p.PeakWindows = str(j, "peak_windows");
  p.Source = str(j, "source");
  p.VerifiedAt = str(j, "verified_at");
  p.Note = str(j, "note");
  return p;
}

struct Overrides {
  std::map<std::string, ModelPrice> models;
  std::vector<std::string> holidays;
};

// The overrides file: none when missing; an error when it cannot be read, opened or decoded.
Result<Overrides> readOverrides() {
  int err = 0;
  auto raw = readSealedFile(pricingPath(), &err);
  if (!raw) {
    if (err == ENOENT) return Overrides{};
    return Fail(Errorf("gateway: 读 pricing.json 失败: %w", raw.error()));
  }
  auto j = ParseJson(raw->text, "gateway: pricing.json 解析失败: ");
  if (!j) return Fail(j.error());
  Overrides o;
  try {
    if (!j->is_object()) throw std::runtime_error("pricing: 顶层不是对象");
    if (auto it = j->find("models"); it != j->end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("pricing: models 不是对象");
      for (auto m = it->begin(); m != it->end(); ++m) o.models[m.key()] = priceFrom(m.value());
    }
    if (auto it = j->find("holidays"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("pricing: holidays 不是列表");
      for (const auto& h : *it) {
        if (!h.is_string()) throw std::runtime_error("pricing: holiday 不是文本");
        o.holidays.push_back(h.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    return Fail(Sprintf("gateway: pricing.json 解析失败: %s", e.what()));
  }
  return o;
}

std::optional<int> parseClock(std::string_view s) {
  s = TrimSpace(s);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto whole = [](std::string_view d) -> std::optional<int> {
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec != std::errc() || p != d.data() + d.size() || d.empty()) return std::nullopt;
    return v;
  };
  auto h = whole(s.substr(0, colon));
  auto m = whole(s.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// Minutes since midnight of a window's start and end.
std::optional<std::pair<int, int>> parseWindow(std::string_view w) {
  w = TrimSpace(w);
  size_t dash = w.find('-');
  if (dash == std::string_view::npos || w.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto a = parseClock(w.substr(0, dash));
  auto b = parseClock(w.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

ModelPrice rateAt(const ModelPrice& e, TimePoint t, int64_t tierIn, const std::vector<std::string>& holidays) {
  ModelPrice r = e;
  if (e.OffPeak && !e.PeakWindows.empty() && !isPeakAt(t, e.PeakWindows, holidays)) {
    r = *e.OffPeak;
    if (r.Currency.empty()) r.Currency = e.Currency;
    r.Tiers.clear();
    r.OffPeak.reset();
    r.PeakWindows.clear();
    r.Source = e.Source;
    r.VerifiedAt = e.VerifiedAt;
    r.Note = e.Note;
  }
  const PriceTier* best = nullptr;
  for (const auto& tier : r.Tiers)
    if (tier.AboveInputTokens < tierIn && (!best || tier.AboveInputTokens > best->AboveInputTokens)) best = &tier;
  if (best) {
    PriceTier b = *best;
    r.Input = b.Input;
    r.Output = b.Output;
    r.CacheRead = b.CacheRead;
    r.CacheWrite = b.CacheWrite;
    if (!b.Currency.empty()) r.Currency = b.Currency;
  }
  return r;
}

}  // namespace

Json PriceJson(const ModelPrice& p) {
  Json j = Json::object();
  j["input"] = p.Input;
  j["output"] = p.Output;
  if (p.CacheRead != 0) j["cache_read"] = p.CacheRead;
  if (p.CacheWrite != 0) j["cache_write"] = p.CacheWrite;
  j["currency"] = p.Currency;
  if (!p.Tiers.empty()) {
    Json tiers = Json::array();
    for (const auto& t : p.Tiers) tiers.push_back(tierJson(t));
    j["tiers"] = tiers;
  }
  if (p.OffPeak) j["off_peak"] = PriceJson(*p.OffPeak);
  if (!p.PeakWindows.empty()) j["peak_windows"] = p.PeakWindows;
  if (!p.Source.empty()) j["source"] = p.Source;
  if (!p.VerifiedAt.empty()) j["verified_at"] = p.VerifiedAt;
  if (!p.Note.empty()) j["note"] = p.Note;
  return j;
}

Json PricingJson(const Pricing& p) {
  Json models = Json::object();
  for (const auto& [name, price] : p.Models) models[name] = PriceJson(price);
  Json j = Json::object();
  j["models"] = models;
  if (!p.Holidays.empty()) j["holidays"] = p.Holidays;
  return j;
}

std::string pricingPath() { return gatewayFile("pricing.json"); }

std::map<std::string, ModelPrice> BuiltinPrices() {
  std::map<std::string, ModelPrice> m;
  auto mm = [&](const char* name, double in, double out, double cache) -> ModelPrice& {
    m[name] = price(in, out, cache);
    return m[name];
  };
  auto& m4 = mm("MiniMax-M4", 5, 20, 0.3);
  m4.Source = kMiniMaxPricing;
  m4.VerifiedAt = "2026-12-07";
  auto& flash = mm("MiniMax-M3.1-Flash", 1, 4, 0.1);
  flash.Source = kMiniMaxPricing;
  flash.VerifiedAt = "2026-12-07";
  auto& m3 = mm("MiniMax-M3", 2.1, 8.4, 0.42);
  m3.Tiers.push_back({512000, 4.2, 16.8, 0.84, 0, "CNY"});
  m3.Source = std::string(kMiniMaxPricing) + "（永久五折价；>512k 输入翻倍；priority 档 ×1.5 未计）";
  m3.VerifiedAt = "2026-12-07";
  mm("MiniMax-M2", 2.1, 8.4, 0.42).Note = "官方定价页已无此模型；旧快照，未核对";
  mm("kimi-k2-0905-preview", 4, 16, 1).Note = "Kimi 官方已宣布 K2 系列 2026-12 底下线；旧快照，未核对";
  mm("glm-4.6", 4, 16, 0.8).Note = "智谱文档已换代（GLM-5.x）；旧快照，未核对";
  auto& ds = mm("deepseek-flash", 2, 8, 0.04);
  ds.PeakWindows = "09:00-12:00,14:00-18:00";
  ds.OffPeak = std::make_shared<ModelPrice>(price(1, 4, 0.02));
  ds.Source = std::string(kDeepSeekPricing) + "（DeepSeek-V4.1-Flash-1017）";
  ds.VerifiedAt = "2026-12-07";
  auto& pro = mm("deepseek-v4-pro", 9, 27, 0.3);
  pro.PeakWindows = "09:00-12:00,14:00-18:00";
  pro.OffPeak = std::make_shared<ModelPrice>(price(4.5, 13.5, 0.15));
  pro.Source = std::string(kDeepSeekPricing) + "（DeepSeek-V4-Pro-0813）";
  pro.VerifiedAt = "2026-12-07";
  return m;
}

Pricing LoadPricing() {
  Pricing p;
  p.Models = BuiltinPrices();
  if (auto o = readOverrides()) {
    for (auto& [name, price] : o->models) p.Models[name] = std::move(price);
    p.Holidays = std::move(o->holidays);
  }
  return p;
}

std::vector<std::string> Pricing::SortedModels() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : Models) out.push_back(name);
  return out;  // std::map keeps byte order
}

bool isPeakAt(TimePoint t, const std::string& windows, const std::vector<std::string>& holidays) {
  if (windows.empty()) return false;
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  if (std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() * 1000000000LL >
      t.time_since_epoch().count())
    secs -= 1;  // floor for times before the epoch
  secs += kPeakZoneOffset;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  if (tm.tm_wday == 0 || tm.tm_wday == 6) return false;
  std::string date = Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  for (const auto& h : holidays)
    if (TrimSpace(h) == date) return false;
  int m = tm.tm_hour * 60 + tm.tm_min;
  std::string_view rest = windows;
  while (true) {
    size_t comma = rest.find(',');
    if (auto w = parseWindow(rest.substr(0, comma)); w && w->first <= m && m < w->second) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

CallCost Pricing::CostOf(const std::string& model, bool excludesCached, TimePoint t, int64_t in, int64_t out,
                         int64_t cacheRead, int64_t cacheWrite) const {
  auto it = Models.find(model);
  if (it == Models.end()) return {};
  int64_t tierIn = excludesCached ? in + cacheRead + cacheWrite : in;
  ModelPrice r = rateAt(it->second, t, tierIn, Holidays);
  int64_t billable = excludesCached ? in : std::max<int64_t>(0, in - cacheRead - cacheWrite);
  double cacheRate = r.CacheRead != 0 ? r.CacheRead : r.Input;
  double cost = (static_cast<double>(billable) * r.Input + static_cast<double>(cacheRead) * cacheRate +
                 static_cast<double>(out) * r.Output) /
                1000000.0;
  if (r.CacheWrite > 0 && cacheWrite > 0) cost += static_cast<double>(cacheWrite) * r.CacheWrite / 1000000.0;
  return {r.Currency.empty() ? "CNY" : r.Currency, true, cost};
}

Status SavePricing(const std::map<std::string, ModelPrice>& models, const std::vector<std::string>& holidays) {
  Pricing p;
  p.Models = models;
  p.Holidays = holidays;
  return writeSealedFile(pricingPath(), JsonRecord(PricingJson(p)), "gateway: pricing.json 加密失败: %w");
}

Status SetPrice(const std::string& model, ModelPrice price) {
  if (model.empty()) return Fail("gateway: 模型名不能为空");
  if (price.Input < 0 || price.Output < 0 || price.CacheRead < 0 || price.CacheWrite < 0)
    return Fail("gateway: 价格不能为负");
  if (price.Currency.empty()) price.Currency = "CNY";
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto o = readOverrides();
  if (!o) return Fail(o.error());  // never overwrite a file that did not decode
  o->models[model] = std::move(price);
  return SavePricing(o->models, o->holidays);
}

Status UnsetPrice(const std::string& model) {
  auto lock = ConfigLock::Take();
  if (!lock) return Fail(lock.error());
  auto o = readOverrides();
  if (!o) return Fail(o.error());
  if (!o->models.erase(model)) return Fail(Sprintf("gateway: 没有该模型的覆盖价：%s", model));
  return SavePricing(o->models, o->holidays);
}

}  // namespace varnox::gateway
