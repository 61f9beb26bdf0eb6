// The metadata index at a million records: bulk indexing in random slot order, removals, and
// filter evaluation through the index for equality and range conditions.
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "src/kova/metadata.h"
#include "src/vector/store/filter.h"

namespace {

using kovadb::kova::MetadataIndex;
using kovadb::store::MetadataFilter;
using nlohmann::json;

constexpr uint32_t kRecords = 1000000;

// For indexes whose terms are all short: they never read the records back.
constexpr auto kNoRecords = [](uint32_t) -> const json* { return nullptr; };

// Indexes `n` records in a shuffled slot order: a keyword with 100 terms, a random float score,
// an integer with 1000 values and a boolean. One metadata object is reused so that the timing
// is the index's, not the JSON library's.
MetadataIndex build_index(uint32_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> categories;
  for (int i = 0; i < 100; ++i) categories.push_back("category-" + std::to_string(i));
  json md = {{"category", ""}, {"score", 0.0}, {"count", 0}, {"active", false}};
  MetadataIndex index;
  for (uint32_t slot : order) {
    md["category"] = categories[rng() % categories.size()];
    md["score"] = unit(rng);
    md["count"] = static_cast<int64_t>(rng() % 1000);
    md["active"] = (rng() & 1) != 0;
    index.index_json(slot, md, kNoRecords);
  }
  return index;
}

const MetadataIndex& shared_index() {
  static const MetadataIndex index = build_index(kRecords, 1);
  return index;
}

void BM_IndexBulk(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    MetadataIndex index = build_index(n, 2);
    benchmark::DoNotOptimize(index.field_count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IndexBulk)->Arg(100000)->Arg(kRecords)->Unit(benchmark::kMillisecond);

// Removes 10,000 random slots from a copy of the million-record index.
void BM_Remove10k(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<uint32_t> victims(10000);
  for (uint32_t& v : victims) v = static_cast<uint32_t>(rng() % kRecords);
  for (auto _ : state) {
    state.PauseTiming();
    MetadataIndex index = shared_index();
    state.ResumeTiming();
    for (uint32_t slot : victims) index.remove(slot, kNoRecords);
    benchmark::DoNotOptimize(index.field_count());
  }
  state.SetItemsProcessed(state.iterations() * victims.size());
}
BENCHMARK(BM_Remove10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void evaluate(benchmark::State& state, const MetadataFilter& filter) {
  const MetadataIndex& index = shared_index();
  uint64_t hits = 0;
  for (auto _ : state) {
    auto slots = filter.evaluate_bitmap(index, [](uint32_t) -> const json* { return nullptr; });
    hits = slots ? slots->cardinality() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_EvaluateEqKeyword(benchmark::State& state) {
  evaluate(state, MetadataFilter::eq("category", "category-7"));
}
BENCHMARK(BM_EvaluateEqKeyword);

void BM_EvaluateEqInteger(benchmark::State& state) {
  evaluate(state, MetadataFilter::eq("count", 500));
}
BENCHMARK(BM_EvaluateEqInteger);

void BM_EvaluateEqBoolean(benchmark::State& state) {
  evaluate(state, MetadataFilter::eq("active", true));
}
BENCHMARK(BM_EvaluateEqBoolean)->Unit(benchmark::kMicrosecond);

// Range selectivity in percent of the records.
void BM_EvaluateRange(benchmark::State& state) {
  double fraction = static_cast<double>(state.range(0)) / 100.0;
  evaluate(state, MetadataFilter::gte("score", 1.0 - fraction));
}
BENCHMARK(BM_EvaluateRange)->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

void BM_EvaluateAndEqRange(benchmark::State& state) {
  evaluate(state, MetadataFilter::and_({MetadataFilter::eq("category", "category-7"),
                                        MetadataFilter::lte("score", 0.5)}));
}
BENCHMARK(BM_EvaluateAndEqRange)->Unit(benchmark::kMicrosecond);

// Heap bytes in use, as glibc counts them.
size_t heap_in_use() { return mallinfo2().uordblks; }

// The heap an index holds per record when every record has a text of its own under one
// keyword field (a store whose records carry texts), reported as the counter "heap_per_record".
void BM_HeapOfUniqueTexts(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::mt19937_64 rng(4);
  std::vector<json> records;
  records.reserve(n);
  std::string alphabet = "abcdefghijklmnopqrstuvwxyz     ";
  for (uint32_t i = 0; i < n; ++i) {
    std::string text = std::to_string(i) + " ";
    size_t length = 40 + rng() % 140;
    while (text.size() < length) text.push_back(alphabet[rng() % alphabet.size()]);
    records.push_back(json{{"text", std::move(text)}});
  }
  size_t held = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    MetadataIndex index;
    auto records_of = [&](uint32_t s) -> const json* { return &records[s]; };
    for (uint32_t slot = 0; slot < n; ++slot) index.index_json(slot, records[slot], records_of);
    held = heap_in_use() - before;
    benchmark::DoNotOptimize(index.field_count());
  }
  state.counters["heap_per_record"] = static_cast<double>(held) / n;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HeapOfUniqueTexts)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Equality on a field holding a text of its own in every record, as a filter on "text" is.
void BM_EvaluateEqText(benchmark::State& state) {
  constexpr uint32_t kTexts = 100000;
  static const std::vector<json>* records = [] {
    auto* out = new std::vector<json>();
    std::mt19937_64 rng(5);
    for (uint32_t i = 0; i < kTexts; ++i) {
      std::string text = "paragraph " + std::to_string(i) + ":";
      while (text.size() < 120) text += " word" + std::to_string(rng() % 1000);
      out->push_back(json{{"text", std::move(text)}});
    }
    return out;
  }();
  auto records_of = [&](uint32_t s) -> const json* { return &(*records)[s]; };
  static const MetadataIndex* index = [&] {
    auto* out = new MetadataIndex();
    for (uint32_t slot = 0; slot < kTexts; ++slot)
      out->index_json(slot, (*records)[slot], records_of);
    return out;
  }();
  const MetadataFilter filter = MetadataFilter::eq("text", (*records)[777]["text"]);
  uint64_t hits = 0;
  for (auto _ : state) {
    auto slots = filter.evaluate_bitmap(*index, records_of);
    hits = slots ? slots->cardinality() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_EvaluateEqText);

}  // namespace
