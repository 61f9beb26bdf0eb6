// Arena hash map throughput: mutate_or_create over short keys, as the indexing workers use it.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/stacker/arena_hashmap.h"

namespace {

using brennox::stacker::ArenaHashMap;

// The generator starts from a fixed seed, so each run hashes the same keys. Keys are "t" plus one
// to eight digits and are not deduplicated, so a map can end with fewer than n entries.
std::vector<std::string> short_keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back("t" + std::to_string(x % 100'000'000));
  }
  return keys;
}

// 10 million calls; range(0) distinct keys cycled through.
void BM_ArenaHashMapMutateOrCreate(benchmark::State& state) {
  const size_t distinct = static_cast<size_t>(state.range(0));
  const size_t calls = 10'000'000;
  std::vector<std::string> keys = short_keys(distinct);
  for (auto _ : state) {
    // A fresh map per iteration keeps inserts and table growth inside the measurement.
    ArenaHashMap map;
    // With 100,000 keys each one is visited 100 times, so updates dominate; with 10,000,000 each
    // is visited once, so inserts do.
    for (size_t i = 0; i < calls; ++i) {
      map.mutate_or_create<uint32_t>(keys[i % distinct],
                                     [](std::optional<uint32_t> v) { return v ? *v + 1 : 1u; });
    }
    benchmark::DoNotOptimize(map.len());
    state.counters["mem_MiB"] = static_cast<double>(map.mem_usage()) / (1 << 20);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls));
}
BENCHMARK(BM_ArenaHashMapMutateOrCreate)
    ->Arg(100'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
