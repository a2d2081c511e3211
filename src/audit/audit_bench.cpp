#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "audit/audit.h"

namespace varnox::audit {
namespace {

// A fresh folder under /tmp for one benchmark's stream, removed when the benchmark ends; the
// run is skipped when none can be made.
class BenchDir {
 public:
  explicit BenchDir(benchmark::State& state) {
    char tmpl[] = "/tmp/audit-bench-XXXXXX";
    if (mkdtemp(tmpl))
      path_ = tmpl;
    else
      state.SkipWithError("mkdtemp");
  }
  ~BenchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  bool made() const { return !path_.empty(); }
  std::string Stream() const { return path_ + "/vault.jsonl"; }

 private:
  std::string path_;
};

// An append reads only the stream's last 64 KiB, so its cost must not grow with the stream.
void BM_AppendToLongStream(benchmark::State& state) {
  BenchDir dir(state);
  if (!dir.made()) return;
  std::string stream = dir.Stream();
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)Append(stream, Json{{"event", "fill"}, {"i", i}, {"path", "/some/project/file.txt"}});
  int64_t i = 0;
  for (auto _ : state) {
    if (!Append(stream, Json{{"event", "bench"}, {"i", i++}})) state.SkipWithError("append");
  }
}
BENCHMARK(BM_AppendToLongStream)->Arg(10)->Arg(20000);

void BM_VerifyChain(benchmark::State& state) {
  BenchDir dir(state);
  if (!dir.made()) return;
  std::string stream = dir.Stream();
  for (int64_t i = 0; i < state.range(0); ++i) (void)Append(stream, Json{{"event", "fill"}, {"i", i}});
  for (auto _ : state) benchmark::DoNotOptimize(VerifyChain(stream));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyChain)->Arg(5000);

}  // namespace
}  // namespace varnox::audit
