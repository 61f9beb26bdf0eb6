// Persistence: the first flush of 100,000 records (time and data file size), a flush with
// nothing changed, reopening a flushed store whose graph is stored in the data file, and
// reopening stores written by one batch or holding two segments beside their batch build.
// Run from a Release or RelWithDebInfo build: build/dev/bench/kova_persist_bench.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

constexpr size_t kRecords = 100000;
constexpr size_t kDims = 128;
constexpr size_t kBatch = 10000;

VectorStore open_or_die(const std::string& path) {
  VectorStoreOptions options;
  options.dimensions = kDims;
  auto s = VectorStore::open_with_options(path, options);
  if (!s.has_value()) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

void fill(VectorStore& s) {
  const auto vectors = kovadb::testing::random_vectors(kRecords, kDims, 7);
  for (size_t start = 0; start < kRecords; start += kBatch) {
    std::vector<Record> batch;
    for (size_t i = start; i < start + kBatch && i < kRecords; ++i) {
      batch.emplace_back("id" + std::to_string(i), vectors[i],
                         std::make_unique<nlohmann::json>(nlohmann::json{{"n", i}}));
    }
    if (!s.set_batch(std::move(batch)).has_value()) throw std::runtime_error("set_batch failed");
  }
}

void BM_FirstFlush(benchmark::State& state) {
  uint64_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kovadb::testing::TempDir dir;
    const std::string path = dir.file("db").string();
    VectorStore s = open_or_die(path);
    fill(s);
    state.ResumeTiming();
    if (!s.flush().has_value()) state.SkipWithError("flush failed");
    state.PauseTiming();
    size = std::filesystem::file_size(path + ".kova");
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = double(size);
}
BENCHMARK(BM_FirstFlush)->Unit(benchmark::kMillisecond)->Iterations(2);

// A store reopened once (its graph rebuilt over every slot) and flushed, so that the data file
// holds the graph; each iteration opens it again.
void BM_ReopenWithStoredGraph(benchmark::State& state) {
  kovadb::testing::TempDir dir;
  const std::string path = dir.file("db").string();
  {
    VectorStore s = open_or_die(path);
    fill(s);
    if (!s.flush().has_value()) throw std::runtime_error("flush failed");
  }
  {
    auto s = VectorStore::open(path);
    if (!s.has_value() || !s->flush().has_value()) throw std::runtime_error("reflush failed");
  }
  bool graph = false;
  for (auto _ : state) {
    auto s = VectorStore::open(path);
    if (!s.has_value()) state.SkipWithError("open failed");
    state.PauseTiming();
    graph = s.has_value() && s->storage()->stored_graph().has_value();
    state.ResumeTiming();
  }
  state.counters["stored_graph"] = graph ? 1 : 0;
  state.counters["file_bytes"] = double(std::filesystem::file_size(path + ".kova"));
}
BENCHMARK(BM_ReopenWithStoredGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reopening a cosine store written by one batch (its one segment's graph is stored and
// loaded), the same store with one record deleted (its segment's graph is not stored, so
// opening builds one on the parallel builder, as it does for several segments), the batch
// build of the same records, and the one-insert-after-another slot graph that opening built
// before.
constexpr size_t kReopenRecords = 20000;
constexpr size_t kReopenDims = 384;

const std::vector<std::vector<float>>& reopen_vectors() {
  static const auto v = kovadb::testing::random_vectors(kReopenRecords, kReopenDims, 9);
  return v;
}

std::vector<Record> reopen_batch() {
  std::vector<Record> batch;
  const auto& vectors = reopen_vectors();
  for (size_t i = 0; i < vectors.size(); ++i)
    batch.push_back(Record("id" + std::to_string(i), vectors[i]));
  return batch;
}

VectorStoreOptions cosine_options() {
  VectorStoreOptions options;
  options.dimensions = kReopenDims;
  options.metric = distance::DistanceMetric::kCosine;
  return options;
}

// Writes the batch (and with `one_deleted` deletes its first record), flushes and closes.
void write_reopen_store(const std::string& path, bool one_deleted) {
  auto s = VectorStore::open_with_options(path, cosine_options());
  if (!s.has_value() || !s->set_batch(reopen_batch()).has_value())
    throw std::runtime_error("batch failed");
  const std::vector<std::string> gone = {"id0"};
  if (one_deleted && !s->delete_batch(gone).has_value()) throw std::runtime_error("delete failed");
  if (!s->flush().has_value()) throw std::runtime_error("flush failed");
}

void reopen_loop(benchmark::State& state, bool one_deleted) {
  kovadb::testing::TempDir dir;
  const std::string path = dir.file("db").string();
  write_reopen_store(path, one_deleted);
  bool graph = false;
  bool stored = false;
  for (auto _ : state) {
    auto s = VectorStore::open(path);
    if (!s.has_value()) state.SkipWithError("open failed");
    state.PauseTiming();
    graph = s.has_value() && s->hnsw_index() != nullptr;
    stored = s.has_value() && s->storage()->stored_graph().has_value();
    state.ResumeTiming();
  }
  state.counters["graph"] = graph ? 1 : 0;
  state.counters["stored_graph"] = stored ? 1 : 0;
}

void BM_ReopenOneBatch(benchmark::State& state) { reopen_loop(state, false); }
BENCHMARK(BM_ReopenOneBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_ReopenRebuildingTheGraph(benchmark::State& state) { reopen_loop(state, true); }
BENCHMARK(BM_ReopenRebuildingTheGraph)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void BM_BatchBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = cosine_options().build();
    if (!s.has_value()) state.SkipWithError("build failed");
    std::vector<Record> batch = reopen_batch();
    state.ResumeTiming();
    if (!s->set_batch(std::move(batch)).has_value()) state.SkipWithError("batch failed");
  }
}
BENCHMARK(BM_BatchBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The graph opening used to build: one node per slot, inserted one after another.
void BM_SequentialSlotGraph(benchmark::State& state) {
  for (auto _ : state) {
    auto graph = hnsw::HNSWIndex::make(kReopenDims, hnsw::HNSWParams::with_defaults(16, 100),
                                       distance::DistanceMetric::kCosine, false);
    if (!graph.has_value()) state.SkipWithError("make failed");
    for (const auto& v : reopen_vectors()) {
      if (!graph->insert(v).has_value()) state.SkipWithError("insert failed");
    }
  }
}
BENCHMARK(BM_SequentialSlotGraph)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

void BM_FlushWithoutChanges(benchmark::State& state) {
  kovadb::testing::TempDir dir;
  VectorStore s = open_or_die(dir.file("db").string());
  fill(s);
  if (!s.flush().has_value()) throw std::runtime_error("flush failed");
  for (auto _ : state) {
    if (!s.flush().has_value()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_FlushWithoutChanges)->Unit(benchmark::kMicrosecond);

// One single set into a persistent store (a small metadata object), log included; the store
// holds 10,000 records before the timed sets start. The argument is the dimension: at 8 the
// graph insert is cheap, so the log's share shows.
void BM_PersistentSetSingle(benchmark::State& state) {
  const auto dims = static_cast<size_t>(state.range(0));
  kovadb::testing::TempDir dir;
  VectorStoreOptions options;
  options.dimensions = dims;
  auto opened = VectorStore::open_with_options(dir.file("db").string(), options);
  if (!opened.has_value()) throw std::runtime_error(opened.error().message());
  VectorStore s = std::move(opened).value();
  const auto vectors = kovadb::testing::random_vectors(kBatch, dims, 11);
  std::vector<Record> batch;
  for (size_t i = 0; i < kBatch; ++i) batch.emplace_back("seed" + std::to_string(i), vectors[i]);
  if (!s.set_batch(std::move(batch)).has_value()) throw std::runtime_error("set_batch failed");
  size_t n = 0;
  for (auto _ : state) {
    const size_t i = n++;
    auto slot = s.set("id" + std::to_string(i), vectors[i % kBatch], nlohmann::json{{"n", i}});
    if (!slot.has_value()) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_PersistentSetSingle)
    ->Arg(8)
    ->Arg(128)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000)
    ->Repetitions(5);

}  // namespace
}  // namespace kovadb::store

BENCHMARK_MAIN();
