// `gateway usage [--days N] [--json]` and `gateway pricing list|set|unset`: the usage report
// of the gateway's audit stream and the price table with the user's overrides.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "gateway/pricing.h"
#include "gateway/usage.h"

namespace varnox::cli {
namespace {

// The word after the first occurrence of flag that has a word after it.
std::optional<std::string> flagValue(const Words& w, const std::string& flag) {
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == flag) return w[i + 1];
  return std::nullopt;
}

bool hasWord(const Words& w, const std::string& word) {
  for (const auto& x : w)
    if (x == word) return true;
  return false;
}

// A float read at the start of the word (leading blanks skipped, the rest ignored); finite only.
std::optional<double> leadingFloat(const std::string& word) {
  const char* s = word.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
  // Hex floats, "inf" and "nan" are not prices.
  std::string_view rest(s);
  std::string lower = LowerASCII(rest.substr(0, 5));
  if (lower.starts_with("0x") || lower.starts_with("-0x") || lower.starts_with("+0x")) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

Status cmdGatewayUsage(const Words& words) {
  int days = 7;
  if (auto v = flagValue(words, "--days")) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end != v->c_str() && *end == '\0' && n >= 1 && n <= 400) days = static_cast<int>(n);
  }
  auto rows = gateway::LoadUsage(days);
  if (!rows) return Fail(rows.error());
  if (hasWord(words, "--json")) {
    Json j = Json::object();
    j["days"] = days;
    if (!*rows) {
      j["rows"] = nullptr;
    } else {
      Json list = Json::array();
      for (const auto& r : **rows) list.push_back(gateway::UsageRowJson(r));
      j["rows"] = list;
    }
    Fprintf(stdout, "%s\n", JsonRecord(j));
    return Ok();
  }
  const std::vector<gateway::UsageRow> empty;
  const auto& list = *rows ? **rows : empty;
  if (list.empty()) {
    Fprintf(stdout, "近 %d 天没有经网关的模型请求。\n", days);
    return Ok();
  }
  Fprintf(stdout, "近 %d 天用量（按天 × 供应商 × 模型）：\n", days);
  int64_t in = 0, out = 0, cache = 0, cacheW = 0, total = 0, unpriced = 0, untokened = 0;
  std::map<std::string, double> costs;
  for (const auto& r : list) {
    std::string tokens = "-";
    if (r.TokenRequests > 0) {
      tokens = Sprintf("in=%d out=%d", r.InputTokens, r.OutputTokens);
      if (r.CacheTokens >= 1) tokens += Sprintf(" cache=%d", r.CacheTokens);
      if (r.CacheWriteTokens > 0) tokens += Sprintf(" cache写=%d", r.CacheWriteTokens);
    }
    std::string cost;
    if (r.Priced) {
      cost = Sprintf(" ≈%.4f %s", r.Cost, r.Currency);
      if (!r.PriceVerified) cost += " ⚠未核对";
    } else if (r.TokenRequests > 0) {
      cost = " （未定价）";
    }
    Fprintf(stdout, "  %s  %-12s %-18s 请求%-4d 错误%-3d %6dms  %-34s%s\n", r.Day,
            r.Provider.empty() ? std::string("（手工上游）") : r.Provider, r.Model.empty() ? std::string("-") : r.Model,
            r.Requests, r.Errors, r.AvgMS, tokens, cost);
    in += r.InputTokens;
    out += r.OutputTokens;
    cache += r.CacheTokens;
    cacheW += r.CacheWriteTokens;
    total += r.TotalTokens;
    if (r.Priced) costs[r.Currency] += r.Cost;
    if (!r.Priced && r.TokenRequests > 0) unpriced += r.UnpricedRequests;
    if (r.TokenRequests < r.Requests) untokened += r.Requests - r.TokenRequests;
  }
  std::string sum = Sprintf("合计：输入 %d · 输出 %d · 缓存命中 %d tokens（真实总量 %d）", in, out, cache, total);
  if (cacheW > 0) sum += Sprintf(" · 缓存写入 %d", cacheW);
  for (const auto& [cur, c] : costs) sum += Sprintf(" · ≈%.4f %s", c, cur);
  Fprintf(stdout, "%s\n", sum);
  if (unpriced > 0)
    Fprintf(
        stdout,
        "⚠ 有 %d 条带 token 的请求没定价（单价表缺该模型）：varnox gateway pricing set <模型> --input X --output Y\n",
        unpriced);
  if (untokened > 0)
    Fprintf(stdout,
            "⚠ 有 %d 条请求没取到 token 用量（OpenAI 流需客户端开 stream_options.include_usage），成本不含它们\n",
            untokened);
  Fprintf(stdout,
          "（成本按官方口径逐条计算：Anthropic 的 input_tokens 已排除缓存命中；DeepSeek 按请求时刻判高峰/空闲）\n");
  return Ok();
}

Status cmdGatewayPricing(const Words& words) {
  const char* usage =
      "usage: varnox gateway pricing list|set <model> --input X --output Y [--cache Z] [--cache-write W] [--currency "
      "C]|unset <model>";
  if (words.empty()) return Fail(usage);
  const std::string& sub = words[0];
  if (sub == "list") {
    auto p = gateway::LoadPricing();
    if (hasWord(Words(words.begin() + 1, words.end()), "--json")) {
      Fprintf(stdout, "%s\n", JsonRecord(gateway::PricingJson(p)));
      return Ok();
    }
    Fprintf(stdout,
            "模型单价（每百万 token；gateway pricing set <model> --input X --output Y 校准，unset 回到官方价）：\n");
    for (const auto& name : p.SortedModels()) {
      const auto& m = p.Models.at(name);
      std::string cache;
      if (m.CacheRead > 0) {
        cache = Sprintf("  cache=%g", m.CacheRead);
        if (m.CacheWrite > 0) cache += Sprintf("  cache写=%g", m.CacheWrite);
      }
      Fprintf(stdout, "  %s %-22s input=%g  output=%g%s  %s\n", m.Verified() ? "✓" : "⚠", name, m.Input, m.Output,
              cache, m.Currency);
      if (m.OffPeak)
        Fprintf(stdout, "      闲时（%s 之外）：input=%g output=%g cache=%g\n", m.PeakWindows, m.OffPeak->Input,
                m.OffPeak->Output, m.OffPeak->CacheRead);
      for (const auto& t : m.Tiers)
        Fprintf(stdout, "      总输入 >%d：input=%g output=%g cache=%g\n", t.AboveInputTokens, t.Input, t.Output,
                t.CacheRead);
      if (!m.Source.empty()) Fprintf(stdout, "      来源：%s（核对于 %s）\n", m.Source, m.VerifiedAt);
      if (!m.Note.empty()) Fprintf(stdout, "      备注：%s\n", m.Note);
    }
    Fprintf(stdout, "  ✓ = 已对官方文档核对；⚠ = 未核对（旧快照或用户自填）\n");
    return Ok();
  }
  if (sub == "set") {
    if (words.size() < 2 || (words[1].size() >= 2 && words[1].starts_with("--")))
      return Fail("usage: varnox gateway pricing set <model> --input X --output Y [--cache Z] [--currency C]");
    const std::string& model = words[1];
    auto in = flagValue(words, "--input"), out = flagValue(words, "--output");
    if (!in || !out) return Fail("pricing set: 需要 --input 与 --output（每百万 token 价格）");
    gateway::ModelPrice price;
    auto vin = leadingFloat(*in);
    if (!vin) return Fail(Sprintf("pricing set: --input 不是数字: %q", *in));
    auto vout = leadingFloat(*out);
    if (!vout) return Fail(Sprintf("pricing set: --output 不是数字: %q", *out));
    price.Input = *vin;
    price.Output = *vout;
    if (auto c = flagValue(words, "--cache")) {
      auto v = leadingFloat(*c);
      if (!v) return Fail(Sprintf("pricing set: --cache 不是数字: %q", *c));
      price.CacheRead = *v;
    }
    if (auto c = flagValue(words, "--cache-write")) {
      auto v = leadingFloat(*c);
      if (!v) return Fail(Sprintf("pricing set: --cache-write 不是数字: %q", *c));
      price.CacheWrite = *v;
    }
    std::string currency = flagValue(words, "--currency").value_or("");
    price.Currency = currency;
    if (auto s = gateway::SetPrice(model, price); !s) return s;
    Fprintf(stdout, "已定价 %s：input=%g output=%g %s（每百万 token；已写入覆盖表，内置官方价不受影响）\n", model,
            price.Input, price.Output, currency);
    return Ok();
  }
  if (sub == "unset") {
    if (words.size() < 2) return Fail("usage: varnox gateway pricing unset <model>");
    if (auto s = gateway::UnsetPrice(words[1]); !s) return s;
    Fprintf(stdout, "已删除 %s 的覆盖价（回到内置官方价；内置表也没有 = 未定价）\n", words[1]);
    return Ok();
  }
  return Fail(usage);
}

}  // namespace varnox::cli
