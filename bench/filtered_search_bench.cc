// Filtered search latency on 50,000 clustered 64-dimensional vectors at selectivities of
// 0.1 %, 1 %, 10 %, 60 % and 90 %, with the filter as a slot set (the metadata index's form)
// scattered over the slots. Reports the strategy taken and recall@10 against exact filtered
// search beside the time per query.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/roaring.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/search.h"

namespace {

namespace hnsw = kovadb::hnsw;
using kovadb::SlotSet;
using kovadb::distance::DistanceMetric;

constexpr size_t kVectors = 50000;
constexpr size_t kDims = 64;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kEf = 100;

struct Workload {
  kovadb::testing::Dataset data;
  kovadb::testing::Dataset queries;
  std::unique_ptr<hnsw::HNSWIndex> graph;
};

// The static pointer is set on the first call, so the data and the graph are built once and shared
// by the runs at all selectivities. Callers fetch it before their timed loop, which keeps the
// build out of the measurement. The object is never deleted.
Workload& workload() {
  static Workload* w = [] {
    auto* out = new Workload;
    out->data = kovadb::testing::gaussian_mixture(kVectors, kDims, 50, 0.35f, 31, 1);
    out->queries = kovadb::testing::gaussian_mixture(kQueries, kDims, 50, 0.35f, 31, 2);
    out->graph = std::make_unique<hnsw::HNSWIndex>(
        hnsw::HNSWIndex::make(kDims, hnsw::HNSWParams::with_defaults(16, 100), DistanceMetric::kL2,
                              false)
            .value());
    // Vectors go in by position, because the recall below compares hit ids with positions in
    // data.vectors and the filter's slots index the same array.
    for (const auto& v : out->data.vectors) (void)out->graph->insert(v).value();
    return out;
  }();
  return *w;
}

// Slots whose scrambled value falls below the share, in tenths of a percent.
SlotSet passing_slots(uint32_t per_mille) {
  std::vector<uint32_t> slots;
  for (uint32_t s = 0; s < kVectors; ++s) {
    // The product wraps at 32 bits, and the shift drops its low 8 bits before the remainder is
    // taken. Slot 1 gives 10368889 % 1000 = 889, so it passes at 900 but not at 600. A slot that
    // passes at one share also passes at every larger one.
    if (((s * 2654435761u) >> 8) % 1000 < per_mille) slots.push_back(s);
  }
  return SlotSet::from_values(slots);
}

void BM_FilteredSearch(benchmark::State& state) {
  Workload& w = workload();
  const auto per_mille = static_cast<uint32_t>(state.range(0));
  const SlotSet allowed = passing_slots(per_mille);
  const SlotSet deleted;
  // The predicate holds the addresses of both sets, so they have to outlive the searches that use
  // it. The deleted set stays empty: only the filter excludes slots.
  const hnsw::SlotSetPredicate pred{&deleted, kVectors, &allowed};

  double recall = 0;
  for (const auto& q : w.queries.vectors) {
    // Exact search runs over a compact copy of the passing vectors, so it returns positions in
    // that copy; slots maps them back. If the passing slots began 0, 7, position 1 would become
    // slot 7.
    kovadb::testing::Dataset kept{kDims, {}};
    std::vector<uint32_t> slots;
    allowed.for_each([&](uint32_t s) {
      kept.vectors.push_back(w.data.vectors[s]);
      slots.push_back(s);
      return true;
    });
    auto truth = kovadb::testing::exact_knn(kept, q, kK, DistanceMetric::kL2);
    for (auto& t : truth) t = slots[t];
    auto hits = w.graph->search_with_filter(q, kK, kEf, pred).value();
    std::vector<uint32_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    recall += kovadb::testing::overlap(ids, truth);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto hits = w.graph->search_with_filter(w.queries.vectors[i], kK, kEf, pred);
    benchmark::DoNotOptimize(hits);
    i = (i + 1) % kQueries;
  }
  const float sel = hnsw::estimate_selectivity(*w.graph, pred);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Thousandths to percent: 1 becomes 0.1 and 600 becomes 60.
  state.counters["selectivity_pct"] = per_mille / 10.0;
  // 1 when the chosen strategy is kAcorn, else 0. It is worked out here from the graph's length
  // and the estimated selectivity, not read back from the timed searches.
  state.counters["walk"] =
      hnsw::choose_filter_strategy(w.graph->len(), sel) == hnsw::FilterStrategy::kAcorn ? 1 : 0;
  state.counters["recall_at_10"] = recall / kQueries;
}
BENCHMARK(BM_FilteredSearch)
    ->ArgName("per_mille")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(600)
    ->Arg(900)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
