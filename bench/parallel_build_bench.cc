// Throughput of the parallel graph build (vectors linked per second of wall time) on 1, 2, 4
// and all of the machine's cores, with the store's graph parameters (m 16, ef_construction
// 100) over clustered 128-dimensional vectors. The "speedup" counter is the run's throughput
// over the one-thread run's.
#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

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

double one_thread_rate = 0.0;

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

// Registered in thread order, so the one-thread run comes first and sets the baseline.
class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      const double seconds = run.GetAdjustedRealTime();
      if (seconds <= 0.0) continue;
      const double rate = 1.0 / seconds;
      if (run.counters["threads"].value == 1.0) one_thread_rate = rate;
      if (one_thread_rate > 0.0) run.counters["speedup"] = rate / one_thread_rate;
    }
    ConsoleReporter::ReportRuns(copy);
  }
};

void thread_counts(benchmark::internal::Benchmark* b) {
  const auto cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t : {1, 2, 4})
    if (t < cores) b->Arg(t);
  b->Arg(cores);
}

BENCHMARK(BM_ParallelBuild)
    ->Apply(thread_counts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
