// Range scans over a 10,000,000-row u64 fast-field column at selectivities of 0.1 %, 10 % and
// 90 %: RangeDocSet walked by advance and by fill_buffer (the path of the collectors' visits),
// beside a plain loop over the same values in a std::vector that gathers the matching row ids.
// Items per second are rows scanned per second.
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/query/range_docset.h"

namespace brennox {
namespace {

// With ten times as many rows as possible values, a value occurs in about 10 rows.
constexpr uint32_t kRows = 10'000'000;
constexpr uint64_t kValueSpace = 1'000'000;

// Holds the same data twice, as a plain vector and as a column. The row number is the index in
// both, so the loops below select the same rows.
struct Fixture {
  std::vector<uint64_t> values;
  std::optional<columnar::Column<uint64_t>> column;

  // Writes the column through the fast-field writer into memory and reads it back, so the scans
  // run on the encoded form.
  Fixture() {
    schema::SchemaBuilder b;
    schema::NumericOptions fast;
    fast.fast = true;
    b.add_field(schema::FieldEntry("n", schema::FieldType::u64(fast)));
    schema::Schema schema = std::move(b).build();
    tokenizer::TokenizerManager tokenizers;
    auto writer =
        bench::must(fastfield::FastFieldsWriter::for_schema(schema, tokenizers), "writer");
    // The fixed seed gives the same values, and so the same match counts, in each run.
    std::mt19937_64 rng(17);
    values.resize(kRows);
    for (uint32_t d = 0; d < kRows; ++d) {
      values[d] = rng() % kValueSpace;
      // One document with one value per row, added in order, so document ids equal row numbers.
      schema::document::CompactDoc doc;
      (void)doc.push_field_value(0, schema::document::OwnedValue(values[d]));
      bench::must(writer.add_document(doc), "add document");
    }
    // Serializing consumes the writer, so documents cannot be added after this.
    common::VecSink sink;
    bench::must(std::move(writer).serialize(sink), "serialize");
    auto readers = bench::must(
        fastfield::FastFieldReaders::open(common::FileSlice::from(sink.take()), schema), "open");
    column = *bench::must(readers.column_opt<uint64_t>("n"), "column");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The inclusive value range that holds `per_mille` / 1000 of the rows.
columnar::ValueRange<uint64_t> range_of(int64_t per_mille) {
  // The upper bound is inclusive, hence the - 1: for 1 per mille it is 1,000,000 * 1 / 1000 - 1 =
  // 999, and values 0 to 999 are 0.1 % of the space. The argument must be at least 1, since 0
  // would wrap around to the largest value.
  return {0, kValueSpace * static_cast<uint64_t>(per_mille) / 1000 - 1};
}

void BM_PlainLoop(benchmark::State& state) {
  const std::vector<uint64_t>& values = fixture().values;
  const columnar::ValueRange<uint64_t> r = range_of(state.range(0));
  std::vector<uint32_t> hits;
  // Room for all rows up front, so push_back does not reallocate during timing; clear() keeps that
  // capacity between iterations.
  hits.reserve(kRows);
  for (auto _ : state) {
    hits.clear();
    for (uint32_t d = 0; d < kRows; ++d) {
      const uint64_t v = values[d];
      if (r.lo <= v && v <= r.hi) hits.push_back(d);
    }
    benchmark::DoNotOptimize(hits.data());
    benchmark::ClobberMemory();
  }
  state.counters["matches"] = static_cast<double>(hits.size());
  // Counts rows scanned, not rows matched, which makes rates comparable across selectivities.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RangeDocSetAdvance(benchmark::State& state) {
  const columnar::ValueRange<uint64_t> r = range_of(state.range(0));
  uint64_t matches = 0;
  for (auto _ : state) {
    query::RangeDocSet<uint64_t> docs(r, *fixture().column);
    // Reset each time, so the counter reports a single pass. It should agree with the plain loop's
    // count for the same argument.
    matches = 0;
    for (docset::DocId d = docs.doc(); d != docset::TERMINATED; d = docs.advance()) {
      benchmark::DoNotOptimize(d);
      ++matches;
    }
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RangeDocSetFillBuffer(benchmark::State& state) {
  const columnar::ValueRange<uint64_t> r = range_of(state.range(0));
  std::array<docset::DocId, docset::DOC_BUFFER_LEN> buffer{};
  uint64_t matches = 0;
  for (auto _ : state) {
    query::RangeDocSet<uint64_t> docs(r, *fixture().column);
    matches = 0;
    for (;;) {
      // A short fill marks the end. If the matches exactly fill the last buffer, one more call
      // returns 0 and ends the loop.
      const size_t n = docs.fill_buffer(buffer);
      benchmark::DoNotOptimize(buffer.data());
      matches += n;
      if (n < docset::DOC_BUFFER_LEN) break;
    }
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// 0.1 %, 10 % and 90 % of the rows.
void selectivities(benchmark::internal::Benchmark* b) {
  // The arguments are in per mille, as range_of expects, and are shared by the three benchmarks so
  // their results line up.
  b->Arg(1)->Arg(100)->Arg(900)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PlainLoop)->Apply(selectivities);
BENCHMARK(BM_RangeDocSetAdvance)->Apply(selectivities);
BENCHMARK(BM_RangeDocSetFillBuffer)->Apply(selectivities);

}  // namespace
}  // namespace brennox
