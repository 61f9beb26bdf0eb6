// Transducer map: build throughput and lookup latency on 1,000,000 keys.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/fst/builder.h"
#include "text_engine/fst/fst.h"

namespace {

using namespace brennox;

const std::vector<std::string>& sorted_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(1'000'000);
    // Xorshift needs a state other than zero, since zero would repeat forever. The fixed start
    // gives the same keys in each run.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 1'000'000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      k.push_back("term" + std::to_string(x % 1'000'000'000'000ull));
    }
    // Sorted as text, not by number, so "term10" comes before "term9". The map builder takes its
    // keys in this order.
    std::sort(k.begin(), k.end());
    // Duplicates are adjacent after the sort. Dropping them may leave slightly fewer than
    // 1,000,000 keys, so the rates use keys.size().
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  }();
  return keys;
}

// Maps each key to its position in the sorted list.
std::vector<uint8_t> build_map(const std::vector<std::string>& keys) {
  common::VecSink sink;
  auto b = fst::Builder::new_type(sink, 0).value();
  for (size_t i = 0; i < keys.size(); ++i) (void)b.insert(keys[i], i);
  (void)b.finish();
  return sink.take();
}

void BM_FstBuild(benchmark::State& state) {
  const auto& keys = sorted_keys();
  size_t bytes = 0;
  for (auto _ : state) bytes = build_map(keys).size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["map_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

void BM_FstGet(benchmark::State& state) {
  const auto& keys = sorted_keys();
  // The map is built before the loop, so only lookups are timed.
  auto f = fst::Fst::open(common::SharedBytes(build_map(keys))).value();
  size_t i = 0;
  for (auto _ : state) {
    // A stride of 7,919 keeps successive lookups far apart in key order, so they share little of
    // their path through the map.
    auto v = f->get(keys[(i * 7919) % keys.size()]);
    benchmark::DoNotOptimize(v);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FstGet);

void BM_FstStreamAll(benchmark::State& state) {
  const auto& keys = sorted_keys();
  auto f = fst::Fst::open(common::SharedBytes(build_map(keys))).value();
  for (auto _ : state) {
    auto s = f->stream().value();
    size_t n = 0;
    while (s.next().value()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // One iteration walks the whole map, so it counts as keys.size() items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_FstStreamAll)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_FstGetHot(benchmark::State& state) {
  const auto& keys = sorted_keys();
  auto f = fst::Fst::open(common::SharedBytes(build_map(keys))).value();
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through 16 keys only, at positions 0, 1,000 up to 15,000, so what they touch tends to
    // stay in the CPU caches, unlike in BM_FstGet.
    auto v = f->get(keys[(i++ & 15) * 1000]);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FstGetHot);
}  // namespace
