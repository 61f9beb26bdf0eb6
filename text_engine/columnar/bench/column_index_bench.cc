// Rank, select and batch select of optional indexes over 1,000,000 rows, beside CRoaring's
// roaring_bitmap_rank / roaring_bitmap_select on the same row sets.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_index/column_index.h"

namespace brennox::columnar {
namespace {

constexpr uint32_t kRows = 1000000;
// A power of two, so i++ & (kQueries - 1) wraps around the query lists without a division.
constexpr size_t kQueries = 1 << 14;

// One row set in both forms, with its queries drawn beforehand so that no random generator runs
// inside a timed loop.
struct Fixture {
  std::vector<uint32_t> docs;
  // A placeholder until fixture() moves the opened index in.
  ColumnIndex index = ColumnIndex::full();
  roaring_bitmap_t* roaring = nullptr;
  std::vector<uint32_t> doc_queries;
  std::vector<uint32_t> rank_queries;
};

// density in thousandths.
const Fixture& fixture(int64_t permille) {
  // Has a slot for each density from 0 to 1000 inclusive. A slot is filled on first use and then
  // shared by the benchmarks that ask for that density.
  static std::unique_ptr<Fixture> cache[1001];
  std::unique_ptr<Fixture>& slot = cache[permille];
  if (slot) return *slot;
  auto f = std::make_unique<Fixture>();
  // Seeding with the density gives the same rows and queries in each run.
  std::mt19937 rng(static_cast<uint32_t>(permille));
  std::uniform_real_distribution<double> coin(0, 1);
  for (uint32_t d = 0; d < kRows; ++d) {
    // Rows are visited in ascending order, so docs is sorted and free of duplicates. Density 500
    // keeps about 500,000 rows, density 1 about 1,000.
    if (coin(rng) < static_cast<double>(permille) / 1000) f->docs.push_back(d);
  }
  common::VecSink sink;
  // The index is serialised and opened again, so the benchmarks query the form read from bytes.
  KOVA_CHECK(serialize_column_index(SerializableColumnIndex::optional(
                                        std::make_unique<SpanIterable<uint32_t>>(f->docs), kRows),
                                    sink)
                 .has_value(),
             "write failed");
  auto opened = open_column_index(SharedBytes(sink.take()), 2);
  KOVA_CHECK(opened.has_value(), "open failed");
  f->index = std::move(opened).value();
  f->roaring = roaring_bitmap_of_ptr(f->docs.size(), f->docs.data());
  // Lets CRoaring switch to run containers where they are smaller.
  roaring_bitmap_run_optimize(f->roaring);
  std::uniform_int_distribution<uint32_t> any_doc(0, kRows - 1);
  // Ranks go up to docs.size() - 1, so the density must yield at least one row.
  std::uniform_int_distribution<uint32_t> any_rank(0, static_cast<uint32_t>(f->docs.size() - 1));
  for (size_t i = 0; i < kQueries; ++i) {
    f->doc_queries.push_back(any_doc(rng));
    f->rank_queries.push_back(any_rank(rng));
  }
  slot = std::move(f);
  return *slot;
}

void BM_Rank(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const OptionalIndex& set = f.index.optional_index();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.rank(f.doc_queries[i++ & (kQueries - 1)]));
  }
}

void BM_RoaringRank(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(roaring_bitmap_rank(f.roaring, f.doc_queries[i++ & (kQueries - 1)]));
  }
}

void BM_Select(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const OptionalIndex& set = f.index.optional_index();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.select(f.rank_queries[i++ & (kQueries - 1)]));
  }
}

void BM_RoaringSelect(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  size_t i = 0;
  uint32_t out = 0;
  for (auto _ : state) {
    // The call returns whether the rank exists and writes the row to out, so both results are kept
    // alive.
    benchmark::DoNotOptimize(
        roaring_bitmap_select(f.roaring, f.rank_queries[i++ & (kQueries - 1)], &out));
    benchmark::DoNotOptimize(out);
  }
}

// The value rows of a random 128-document window, mapped back to their documents.
void BM_SelectBatchInPlace128(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  std::vector<uint32_t> batch;
  batch.reserve(128);
  size_t i = 0;
  for (auto _ : state) {
    // The remainder is at most 999,871, so the window ends at 999,999 or earlier, inside the rows.
    const uint32_t start = f.doc_queries[i++ & (kQueries - 1)] % (kRows - 128);
    const RowRange rows = f.index.docid_range_to_rowids({start, start + 128});
    batch.clear();
    // The batch is refilled in each iteration because select_batch_in_place overwrites the value
    // rows with documents. A window holds about 64 of them at density 500 and is mostly empty at
    // density 1.
    for (uint32_t r = rows.start; r < rows.end; ++r) batch.push_back(r);
    f.index.select_batch_in_place(start, batch);
    benchmark::DoNotOptimize(batch.data());
  }
}

BENCHMARK(BM_Rank)->Arg(500)->Arg(1);
BENCHMARK(BM_RoaringRank)->Arg(500)->Arg(1);
BENCHMARK(BM_Select)->Arg(500)->Arg(1);
BENCHMARK(BM_RoaringSelect)->Arg(500)->Arg(1);
BENCHMARK(BM_SelectBatchInPlace128)->Arg(500)->Arg(1);

}  // namespace
}  // namespace brennox::columnar
