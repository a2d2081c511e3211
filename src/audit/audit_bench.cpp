#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "audit/audit.h"

namespace varnox::audit {
namespace {

// An append reads only the stream's last 64 KiB, so its cost must not grow with the stream.
void BM_AppendToLongStream(benchmark::State& state) {
  char tmpl[] = "/tmp/audit-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string stream = std::string(tmpl) + "/vault.jsonl";
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)Append(stream, Json{{"event", "fill"}, {"i", i}, {"path", "/some/project/file.txt"}});
  int64_t i = 0;
  for (auto _ : state) {
    if (!Append(stream, Json{{"event", "bench"}, {"i", i++}})) state.SkipWithError("append");
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_AppendToLongStream)->Arg(10)->Arg(20000);

void BM_VerifyChain(benchmark::State& state) {
  char tmpl[] = "/tmp/audit-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string stream = std::string(tmpl) + "/vault.jsonl";
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)Append(stream, Json{{"event", "fill"}, {"i", i}});
  for (auto _ : state) benchmark::DoNotOptimize(VerifyChain(stream));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_VerifyChain)->Arg(5000);

}  // namespace
}  // namespace varnox::audit
