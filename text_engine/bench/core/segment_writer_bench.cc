// Indexing throughput of one segment writer beside SQLite FTS5 on the same texts:
//   - BM_SegmentWriter: 100,000 documents of about 1 KB with the database's text schema ("id"
//     raw, stored; "text" default with positions) into one segment writer on one thread,
//     finish_segment included, in a RAM directory;
//   - BM_Fts5: the same (id, text) pairs inserted into an in-memory FTS5 table in one
//     transaction on one thread;
//   - BM_SegmentWriterAllocations: heap allocations per token and per document after a
//     warm-up of 20,000 documents.
// Run: build/release/text_engine/core/brennox_core_bench
//        --benchmark_filter='SegmentWriter|Fts5' --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true
// The counting operator new below hands out malloc memory that its operator delete frees; the
// compiler cannot see that pairing across the replaced functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/bench/core/fts5_bench_util.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/segment_writer.h"
#include "text_engine/testing/text_schema.h"

// Counts heap allocations while g_counting is set.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace brennox::indexer {
namespace {

constexpr size_t kDocs = bench::kIndexingDocs;

using Corpus = bench::KilobyteCorpus;
using bench::indexing_corpus;

AddOperation make_add(size_t d) {
  AddOperation op{d, schema::document::CompactDoc()};
  (void)op.document.add_text(0, indexing_corpus().ids[d]);
  (void)op.document.add_text(1, indexing_corpus().texts[d]);
  return op;
}

index::Index ram_index() {
  index::IndexBuilder builder;
  builder.set_schema(::brennox::testing::system_text_schema());
  return builder.create_in_ram().value();
}

constexpr uint64_t kOneSegmentBudget = uint64_t{4} << 30;

void BM_SegmentWriter(benchmark::State& state) {
  const Corpus& c = indexing_corpus();
  for (auto _ : state) {
    index::Index idx = ram_index();
    SegmentWriter w = SegmentWriter::for_segment(kOneSegmentBudget, idx.new_segment()).value();
    for (size_t d = 0; d < kDocs; ++d) {
      if (!w.add_document(make_add(d))) state.SkipWithError("add_document failed");
    }
    auto opstamps = std::move(w).finish_segment();
    if (!opstamps) state.SkipWithError("finish_segment failed");
    benchmark::DoNotOptimize(opstamps);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_SegmentWriter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SegmentWriterAllocations(benchmark::State& state) {
  constexpr size_t kWarmup = 20'000;
  constexpr size_t kMeasured = 20'000;
  const Corpus& c = indexing_corpus();
  double per_token = 0, per_doc = 0;
  for (auto _ : state) {
    index::Index idx = ram_index();
    SegmentWriter w = SegmentWriter::for_segment(kOneSegmentBudget, idx.new_segment()).value();
    for (size_t d = 0; d < kWarmup; ++d) (void)w.add_document(make_add(d));
    std::vector<AddOperation> ops;
    ops.reserve(kMeasured);
    size_t tokens = 0;
    for (size_t d = kWarmup; d < kWarmup + kMeasured; ++d) {
      ops.push_back(make_add(d));
      tokens += static_cast<size_t>(std::count(c.texts[d].begin(), c.texts[d].end(), ' ')) + 2;
    }
    g_allocations = 0;
    g_counting = true;
    for (AddOperation& op : ops) (void)w.add_document(std::move(op));
    g_counting = false;
    per_token = static_cast<double>(g_allocations.load()) / static_cast<double>(tokens);
    per_doc = static_cast<double>(g_allocations.load()) / kMeasured;
  }
  state.counters["allocs_per_token"] = per_token;
  state.counters["allocs_per_doc"] = per_doc;
}
BENCHMARK(BM_SegmentWriterAllocations)->Unit(benchmark::kMillisecond)->Iterations(1);

#if BRENNOX_BENCH_HAVE_SQLITE
void BM_Fts5(benchmark::State& state) { bench::fts5_insert_corpus(state, indexing_corpus()); }
BENCHMARK(BM_Fts5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

}  // namespace
}  // namespace brennox::indexer
