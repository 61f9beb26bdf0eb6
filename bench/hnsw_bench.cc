// Graph construction and search on 100,000 clustered 128-dimensional vectors: sequential
// inserts per second, and single-thread queries per second with recall@10 against brute force
// at several ef values.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/mod.h"

namespace {

namespace hnsw = kovadb::hnsw;
using kovadb::distance::DistanceMetric;

constexpr size_t kVectors = 100000;
constexpr size_t kDims = 128;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;

struct Workload {
  kovadb::testing::Dataset data;
  kovadb::testing::Dataset queries;
  // Entry i lists the exact nearest neighbours of query i as positions in data, which the search
  // benchmark compares with graph ids; inserting in data order is what lets the two be compared.
  std::vector<std::vector<uint32_t>> truth;
  std::unique_ptr<hnsw::HNSWIndex> graph;
  double build_seconds = 0;
};

// Built once, on first use: the graph build is the insert benchmark's measurement.
Workload& workload() {
  static Workload* w = [] {
    auto* out = new Workload;
    out->data = kovadb::testing::gaussian_mixture(kVectors, kDims, 100, 0.35f, 17, 1);
    out->queries = kovadb::testing::gaussian_mixture(kQueries, kDims, 100, 0.35f, 17, 2);
    for (const auto& q : out->queries.vectors)
      out->truth.push_back(kovadb::testing::exact_knn(out->data, q, kK, DistanceMetric::kL2));
    out->graph = std::make_unique<hnsw::HNSWIndex>(
        hnsw::HNSWIndex::make(kDims, hnsw::HNSWParams::with_defaults(16, 100), DistanceMetric::kL2,
                              false)
            .value());
    // The clock starts after the brute-force truth and the empty index are made, so build_seconds
    // covers the inserts alone.
    auto start = std::chrono::steady_clock::now();
    for (const auto& v : out->data.vectors) (void)out->graph->insert(v).value();
    out->build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }();
  return *w;
}

// Replays the stored build time instead of building again, so the result is the same whether this
// or the search benchmark called workload() first. Manual time makes the library report that
// duration, and the single iteration stops it from repeating the replay. A build of 50 s would
// show 2,000 inserts per second.
void BM_SequentialInsert(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) state.SetIterationTime(w.build_seconds);
  state.counters["inserts_per_second"] = static_cast<double>(kVectors) / w.build_seconds;
}
BENCHMARK(BM_SequentialInsert)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Search(benchmark::State& state) {
  Workload& w = workload();
  const auto ef = static_cast<size_t>(state.range(0));
  double recall = 0;
  // Recall is taken in a separate pass over each query once, ahead of the timed loop, so it does
  // not depend on how many iterations the library picks.
  for (size_t i = 0; i < kQueries; ++i) {
    auto hits = w.graph->search(w.queries.vectors[i], kK, ef).value();
    std::vector<uint32_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    recall += kovadb::testing::overlap(ids, w.truth[i]);
  }
  // One result vector serves all iterations, so its storage can be reused from query to query.
  std::vector<hnsw::SearchResult> out;
  size_t i = 0;
  for (auto _ : state) {
    (void)w.graph->search_into(w.queries.vectors[i], kK, ef, out);
    benchmark::DoNotOptimize(out.data());
    // Wraps after the last query, since the iteration count can exceed kQueries.
    i = (i + 1) % kQueries;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["recall_at_10"] = recall / kQueries;
  // kIsRate makes the library divide the iteration count by the run's elapsed time, and one
  // iteration is one query.
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Search)->Arg(50)->Arg(64)->Arg(96)->Arg(100)->Arg(128)->Arg(200)->Unit(
    benchmark::kMicrosecond);

}  // namespace
