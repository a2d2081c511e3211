// Masking speed beside its floor, measured in the same run: one RE2::Set pass of every
// built-in rule over the same bytes. The "floor/varnox" counter is floor time over masking
// time (targets: at least 0.5 for a JSON request body, 0.8 for clean text).
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <re2/set.h>

#include "gateway/json_value.h"
#include "gateway/mask_request.h"
#include "gateway/mask_rules.h"

namespace varnox::gateway {
namespace {

using Clock = std::chrono::steady_clock;

const RE2::Set& floorSet() {
  static RE2::Set* set = [] {
    RE2::Options o = MaskPatternOptions();
    o.set_max_mem(64 << 20);
    auto* s = new RE2::Set(o, RE2::UNANCHORED);
    for (auto p : BuiltinMaskPatterns()) s->Add(re2::StringPiece(p.data(), p.size()), nullptr);
    s->Compile();
    return s;
  }();
  return *set;
}

// Source-like text without secrets: code lines, comments, identifiers, numbers.
std::string cleanText(size_t bytes) {
  static const char* lines[] = {
      "func (s *Server) handle(w http.ResponseWriter, r *http.Request) {\n",
      "    // keep the connection open while the upstream streams its answer\n",
      "    for i := 0; i < len(items); i++ { total += items[i].Count * 3 }\n",
      "    if err != nil { return fmt.Errorf(\"open %s: %w\", path, err) }\n",
      "    let value = compute_checksum(&buffer[offset..offset + 4096]);\n",
      "    const config = { retries: 5, timeoutMs: 1500, name: 'worker-pool' };\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 6];
  out.resize(bytes);
  return out;
}

// An agent's model request: a system text and messages that carry source files, with a few
// secrets and personal data among them.
std::string agentBody(size_t bytes) {
  std::string file = cleanText(32 * 1024);
  std::string body =
      R"({"model":"claude-sonnet","max_tokens":8192,"stream":true,"system":"You are a coding agent.","messages":[)";
  for (int i = 0; body.size() < bytes; ++i) {
    std::string content = file;
    if (i % 8 == 3) content += "\nOPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx\nowner: alice@example.com\n";
    if (i) body += ",";
    body += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") + R"(","content":[{"type":"text","text":)" +
            JsonString(content) + "}]}";
  }
  body += "]}";
  return body;
}

void ratio(benchmark::State& state, const std::string& input, const auto& mask) {
  double floorNs = 0, maskNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<int> hits;  // asking which rules match scans the whole input
    bool hit = floorSet().Match(input, &hits);
    auto t1 = Clock::now();
    auto out = mask();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(out);
    floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    maskNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["floor/varnox"] = floorNs / maskNs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_SanitizeJSONBody(benchmark::State& state) {
  std::string body = agentBody(1 << 20);
  ratio(state, body, [&] { return sanitizeBody("application/json", body); });
}
BENCHMARK(BM_SanitizeJSONBody)->Unit(benchmark::kMillisecond);

void BM_MaskCleanText(benchmark::State& state) {
  std::string text = cleanText(1 << 20);
  ratio(state, text, [&] { return MaskValueOnly(text); });
}
BENCHMARK(BM_MaskCleanText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnox::gateway
