// The vector store end to end: batch search throughput (queries per second of wall time) on
// 1, 2, 4 and all cores with the speed-up over one thread, and write throughput (records per
// second) of 100,000 single sets and of one 100,000-record batch, over clustered
// 128-dimensional vectors with the store's default parameters (m 16, ef_construction 100,
// ef_search 100, k 10).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <tbb/global_control.h>

#include "bench/bench_util.h"
#include "src/testing/vectors.h"
#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"

namespace {

namespace hnsw = kovadb::hnsw;
namespace store = kovadb::store;

// Measures batch search and the two ways of writing, all on in-process stores filled from one
// shared set of vectors. The vectors, the queries and the search store are built on first use and
// kept for the whole run, so the search runs at different thread counts see the same store. The
// write benchmarks instead make an empty store and fresh records in each iteration, with the timer
// paused.
constexpr size_t kRecords = 100000;
constexpr size_t kSearchRecords = 50000;
constexpr size_t kQueries = 2000;
constexpr size_t kDims = 128;

const std::vector<std::vector<float>>& data() {
  static const auto vectors =
      kovadb::testing::clustered(kRecords, kDims, 50, 0.5f, /*mixture_seed=*/1, /*sample_seed=*/2);
  return vectors;
}

// Uses the mixture seed of data() with another sample seed, so the queries follow the records'
// distribution without being the same draw.
const std::vector<std::vector<float>>& queries() {
  static const auto vectors =
      kovadb::testing::clustered(kQueries, kDims, 50, 0.5f, /*mixture_seed=*/1, /*sample_seed=*/3);
  return vectors;
}

store::VectorStore empty_store() {
  store::VectorStoreOptions options;
  options.dimensions = kDims;
  return std::move(options.build()).value();
}

// Takes the first n vectors, so n must not exceed kRecords. Each record gets a metadata object,
// which BM_SetSingle relies on when it dereferences the pointer.
std::vector<store::Record> items(size_t n) {
  std::vector<store::Record> out;
  out.reserve(n);
  const auto& vectors = data();
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back("r" + std::to_string(i), vectors[i],
                     std::make_unique<nlohmann::json>(nlohmann::json{{"i", int(i)}}));
  }
  return out;
}

const store::VectorStore& search_store() {
  static const store::VectorStore s = [] {
    store::VectorStore built = empty_store();
    if (!built.set_batch(items(kSearchRecords)).has_value()) std::abort();
    return built;
  }();
  return s;
}

void BM_SearchBatch(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  // Fetched before the thread limit is set, so the build on first use is neither capped nor timed.
  const store::VectorStore& s = search_store();
  // The cap lasts as long as this object, so it must stay in scope around the loop.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  for (auto _ : state) {
    auto results = s.search_batch_with_metadata(queries(), 10, std::nullopt);
    benchmark::DoNotOptimize(results);
  }
  // The rate divides all queries answered by the elapsed time: 5 iterations of 2,000 queries in 2
  // seconds report 5,000 per second.
  state.counters["queries_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kQueries), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_SetSingle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    store::VectorStore s = empty_store();
    std::vector<store::Record> batch = items(kRecords);
    state.ResumeTiming();
    for (store::Record& r : batch) {
      // The set consumes the record's id, vector and metadata, which is why the batch is rebuilt
      // for each iteration.
      auto slot = s.set(std::move(r.id), std::move(r.vector), std::move(*r.metadata));
      if (!slot.has_value()) state.SkipWithError("set failed");
    }
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
}

void BM_SetBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    store::VectorStore s = empty_store();
    std::vector<store::Record> batch = items(kRecords);
    state.ResumeTiming();
    if (!s.set_batch(std::move(batch)).has_value()) state.SkipWithError("set_batch failed");
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
}

// Wall time is needed here because the search may run on several threads, and the main thread's
// CPU time would miss the work of the others.
BENCHMARK(BM_SearchBatch)
    ->Apply(kovadb::bench::thread_counts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One iteration already performs 100,000 sets, so the count is fixed at one rather than left to
// the library to choose.
BENCHMARK(BM_SetSingle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SetBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return kovadb::bench::run_with_speedup(argc, argv); }
