// Throughput of the parallel graph build (vectors linked per second of wall time) on 1, 2, 4
// and all of the machine's cores, with the store's graph parameters (m 16, ef_construction
// 100) over clustered 128-dimensional vectors. The "speedup" counter is the run's throughput
// over the one-thread run's. BM_ChunkedExtend grows one graph by chunks of 1,000 vectors (full
// precision or SQ8, L2 or cosine) on up to 3 threads and reports the mean time of a chunk in
// the first and in the last tenth of the load, in wall time and in the process's CPU time (all
// threads; steadier on a shared machine): a chunk should cost the same however many records
// the graph already holds.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "bench/bench_util.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/graph_undo.h"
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

constexpr size_t kChunk = 1000;
constexpr size_t kChunkedVectors = 100000;

void BM_ChunkedExtend(benchmark::State& state) {
  const bool quantized = state.range(0) != 0;
  const auto metric = state.range(1) != 0 ? kovadb::distance::DistanceMetric::kCosine
                                          : kovadb::distance::DistanceMetric::kL2;
  // Whether each extension is recorded for a roll-back, as the segment manager and the single
  // graph record theirs.
  const bool recorded = state.range(2) != 0;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 3);
  const auto params = hnsw::HNSWParams::with_defaults(16, 100);
  static const auto vectors = kovadb::testing::clustered(kChunkedVectors, kDims, 50, 0.5f,
                                                         /*mixture_seed=*/3, /*sample_seed=*/4);
  std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
  const size_t chunks = kChunkedVectors / kChunk;
  const size_t tenth = std::max<size_t>(1, chunks / 10);
  double first_ms = 0.0;
  double last_ms = 0.0;
  double first_cpu_ms = 0.0;
  double last_cpu_ms = 0.0;
  for (auto _ : state) {
    first_ms = last_ms = first_cpu_ms = last_cpu_ms = 0.0;
    auto graph = hnsw::build_graph_parallel_in_place(kDims, params, metric, quantized,
                                                     std::span(spans).subspan(0, kChunk));
    if (!graph) {
      state.SkipWithError("build failed");
      return;
    }
    hnsw::HNSWIndex index = std::move(graph).value();
    for (size_t c = 1; c < chunks; ++c) {
      const auto start = std::chrono::steady_clock::now();
      const std::clock_t cpu_start = std::clock();
      std::optional<hnsw::GraphUndo> undo;
      if (recorded) undo.emplace(index);
      if (!hnsw::extend_graph(index, std::span(spans).subspan(c * kChunk, kChunk))) {
        state.SkipWithError("extend failed");
        return;
      }
      if (undo) undo->keep(index);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
      if (c <= tenth) {
        first_ms += ms;
        first_cpu_ms += cpu_ms;
      }
      if (c >= chunks - tenth) {
        last_ms += ms;
        last_cpu_ms += cpu_ms;
      }
    }
    benchmark::DoNotOptimize(index);
  }
  state.counters["first_tenth_ms_per_chunk"] = first_ms / static_cast<double>(tenth);
  state.counters["last_tenth_ms_per_chunk"] = last_ms / static_cast<double>(tenth);
  state.counters["last_over_first"] = last_ms / first_ms;
  state.counters["first_tenth_cpu_ms_per_chunk"] = first_cpu_ms / static_cast<double>(tenth);
  state.counters["last_tenth_cpu_ms_per_chunk"] = last_cpu_ms / static_cast<double>(tenth);
}

BENCHMARK(BM_ChunkedExtend)
    ->ArgNames({"sq8", "cosine", "recorded"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return kovadb::bench::run_with_speedup(argc, argv); }
