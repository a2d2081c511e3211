// Reading and building the records that hold one entry per file (meta.json, the manifest,
// the Merkle roots) for a project of N files: the part of status, verify and settle that
// grows with the project beyond the objects themselves.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

std::string PathOf(int i) { return Sprintf("mod%d/sub%d/f%05d.dat", i % 10, i % 50, i); }
std::string SumOf(int i) { return HexEncode(crypto::SM3(std::to_string(i))); }

std::string MetaText(int n) {
  Meta m;
  m.ID = "bench";
  m.SourceDir = "/tmp/bench";
  m.FileCount = n;
  for (int i = 0; i < 10; ++i) m.Modules.push_back(Sprintf("mod%d", i));
  for (int i = 0; i < n; ++i) m.ContentHash[PathOf(i)] = SumOf(i);
  return JsonRecord(MetaJson(m));
}

Manifest ManifestOf(int n) {
  Manifest man;
  for (int i = 0; i < n; ++i)
    man.Files.push_back({.Path = PathOf(i),
                         .Module = Sprintf("mod%d", i % 10),
                         .Size = 4096,
                         .SM3 = SumOf(i),
                         .Mode = 0644,
                         .Secret = false});
  return man;
}

void BM_ParseMeta(benchmark::State& state) {
  std::string text = MetaText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = ParseMeta(text);
    if (!m) state.SkipWithError("parse");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseMeta)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ParseManifest(benchmark::State& state) {
  std::string text = JsonCompact(ManifestJson(ManifestOf(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto m = ParseManifest(text);
    if (!m) state.SkipWithError("parse");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseManifest)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_BuildManifest(benchmark::State& state) {
  Manifest man = ManifestOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(JsonCompact(ManifestJson(man)));
}
BENCHMARK(BM_BuildManifest)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MerkleRoot(benchmark::State& state) {
  std::vector<std::string> leaves;
  for (int i = 0; i < state.range(0); ++i) leaves.push_back(SumOf(i));
  for (auto _ : state) benchmark::DoNotOptimize(MerkleRoot(leaves));
}
BENCHMARK(BM_MerkleRoot)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnox::vault
