// Throughput of the parallel graph build (vectors linked per second of wall time) on 1, 2, 4
// and all of the machine's cores, with the store's graph parameters (m 16, ef_construction
// 100) over clustered 128-dimensional vectors. The "speedup" counter is the run's throughput
// over the one-thread run's.
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "bench/bench_util.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/parallel.h"

namespace {

namespace hnsw = kovadb::hnsw;

constexpr size_t kVectors = 50000;
constexpr size_t kDims = 128;

const std::vector<std::vector<float>>& data() {
  static const auto vectors =
      kovadb::testing::clustered(kVectors, kDims, 50, 0.5f, /*mixture_seed=*/1, /*sample_seed=*/2);
  return vectors;
}

void BM_ParallelBuild(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const auto params = hnsw::HNSWParams::with_defaults(16, 100);
  const auto& vectors = data();
  for (auto _ : state) {
    auto graph = hnsw::build_graph_parallel(kDims, params, kovadb::distance::DistanceMetric::kL2,
                                            false, vectors);
    if (!graph) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(graph);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kVectors));
  state.counters["vectors_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kVectors), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(threads);
}

BENCHMARK(BM_ParallelBuild)
    ->Apply(kovadb::bench::thread_counts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

int main(int argc, char** argv) { return kovadb::bench::run_with_speedup(argc, argv); }
