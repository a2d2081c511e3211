// SealedFile seal/open throughput next to raw OpenSSL SM4-CBC and SM3 over the same buffers.
// "raw_seal" is the bare EVP work a seal needs (SM4-CBC with padding, then HMAC-SM3 over the
// result); the seal and open benchmarks report their time against it as overhead_x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/crypto.h"
#include "crypto/sealed_file.h"

namespace varnox::crypto {
namespace {

const std::string kDek(32, 'D');
const uint8_t kKey16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {0};

std::string RawSm4Cbc(const std::string& in) {
  std::string out(in.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex2(ctx, EVP_sm4_cbc(), kKey16, kIv, nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n, reinterpret_cast<const uint8_t*>(in.data()),
                    static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

void RawSm3(const std::string& in, uint8_t out[32]) {
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_sm3(), nullptr);
}

void RawSeal(const std::string& in) {
  std::string ct = RawSm4Cbc(in);
  uint8_t tag[32];
  unsigned int n = 0;
  HMAC(EVP_sm3(), kDek.data(), static_cast<int>(kDek.size()), reinterpret_cast<const uint8_t*>(ct.data()), ct.size(),
       tag, &n);
  benchmark::DoNotOptimize(tag);
}

// Seconds per raw seal of in, measured over about 50 ms.
double RawSealSeconds(const std::string& in) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  int reps = 0;
  do {
    RawSeal(in);
    reps++;
  } while (Clock::now() - start < std::chrono::milliseconds(50));
  return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

template <class Fn>
void Timed(benchmark::State& state, const std::string& in, Fn fn) {
  double raw = RawSealSeconds(in);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) fn();
  double per_op = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["overhead_x"] = per_op / raw;
}

void BM_SealFile(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  Timed(state, in, [&] {
    auto s = SealFile(kDek, in, "objects/ab/cdef");
    benchmark::DoNotOptimize(s);
  });
}

void BM_OpenFile(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  std::string sealed = *SealFile(kDek, in, "objects/ab/cdef");
  Timed(state, in, [&] {
    auto p = OpenFile(kDek, sealed, "objects/ab/cdef");
    benchmark::DoNotOptimize(p);
  });
}

void BM_RawSM4CBC(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(RawSm4Cbc(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSM3(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  uint8_t out[32];
  for (auto _ : state) {
    RawSm3(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSeal(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) RawSeal(in);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SM3(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(SM3(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SealFile)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenFile)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawSeal)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawSM4CBC)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawSM3)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_SM3)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace varnox::crypto
