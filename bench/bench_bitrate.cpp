// Bit-rate meter hot paths: Update within a slice, Update that opens a new
// (recycled) slice record, GetRate with expiry, and contended Update.
#include <benchmark/benchmark.h>

#include "CNETBitRate.h"

static void BM_UpdateSameSlice(benchmark::State& state) {
  CNETBitRate m;
  for (auto _ : state) benchmark::DoNotOptimize(m.Update(1460, 1000));
}
BENCHMARK(BM_UpdateSameSlice);

static void BM_UpdateNewSlice(benchmark::State& state) {
  CNETBitRate m;
  unsigned int t = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Update(1460, t));
    t += 10;  // every call opens a record and expires one
  }
}
BENCHMARK(BM_UpdateNewSlice);

static void BM_UpdateAndRate(benchmark::State& state) {
  CNETBitRate m;
  unsigned int t = 1000, i = 0;
  for (auto _ : state) {
    m.Update(1460, t);
    benchmark::DoNotOptimize(m.GetRate(t));
    if (++i % 8 == 0) ++t;  // about one new record every 10 calls' worth of ms
  }
}
BENCHMARK(BM_UpdateAndRate);

static void BM_UpdateContended(benchmark::State& state) {
  static CNETBitRate m;
  for (auto _ : state) benchmark::DoNotOptimize(m.Update(1460, 0));
}
BENCHMARK(BM_UpdateContended)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
