// Per-document costs on the scoring and indexing roads: fieldnorm id plus alive test, the
// count-to-id conversion, the empty fast-fields writer, and creating fresh column writers.
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/columnar/columnar/writer.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/testing/text_schema.h"

namespace brennox {
namespace {

// Two of the benchmarks walk the same million documents, adding up norm ids of live ones, and
// differ only in the call that tests whether a document is alive. Each holds its own static
// Fixture built from one fixed seed, so both loops see equal data and the building stays outside
// the timed loop. The others stand apart: converting prepared counts to ids, adding one document
// over and over to a single writer, and building eight column writers while watching the resident
// memory of the process.
constexpr uint32_t kDocs = 1'000'000;

struct Fixture {
  // Starts over empty bytes; the constructor replaces it once the random ids exist, one byte per
  // document.
  fieldnorm::FieldNormReader norms{common::SharedBytes()};
  std::optional<fastfield::AliveBitSet> alive;
  Fixture() {
    std::mt19937 rng(42);
    std::vector<uint8_t> ids(kDocs);
    for (auto& b : ids) b = static_cast<uint8_t>(rng());
    norms = fieldnorm::FieldNormReader(common::SharedBytes(std::move(ids)));
    common::BitSet bits = common::BitSet::with_max_value_and_full(kDocs);
    // Removes documents 0, 7, 14 and so on up to 999,999: 142,858 are deleted and 857,142 stay
    // alive.
    for (uint32_t d = 0; d < kDocs; d += 7) bits.remove(d);
    alive = *fastfield::AliveBitSet::open(common::SharedBytes(bits.serialize_to_vec()));
  }
};

void BM_FieldnormIdAndIsAlive(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t d = 0; d < kDocs; ++d) {
      // A deleted document adds 0 and its norm id is not read, so the cost depends on the share of
      // live documents set in Fixture.
      sum += f.alive->is_alive(d) ? f.norms.fieldnorm_id(d) : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_FieldnormIdAndIsAlive);

// The same loop through the read-only bit set's checked test, for comparison.
void BM_FieldnormIdAndCheckedContains(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t d = 0; d < kDocs; ++d) {
      sum += f.alive->bitset().contains(d) ? f.norms.fieldnorm_id(d) : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_FieldnormIdAndCheckedContains);

void BM_FieldnormToId(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<uint32_t> counts(4096);
  // Counts from 0 to 99,999 are drawn before the loop, so the random generator is not timed.
  for (auto& c : counts) c = rng() % 100000;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t c : counts) sum += fieldnorm::fieldnorm_to_id(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * counts.size());
}
BENCHMARK(BM_FieldnormToId);

void BM_EmptyFastFieldsWriterPerDoc(benchmark::State& state) {
  tokenizer::TokenizerManager tokenizers;
  schema::Schema schema = ::brennox::testing::system_text_schema();
  schema::document::CompactDoc doc;
  (void)doc.add_text(0, "record-42");
  (void)doc.add_text(1, "a short text of a record");
  auto writer = fastfield::FastFieldsWriter::for_schema(schema, tokenizers);
  // The writer is not renewed between iterations, so whatever it gathers carries over from one
  // call to the next.
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer->add_document(doc));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyFastFieldsWriterPerDoc);

// The second number in statm is the resident size in pages, and a page is taken as 4 KiB: 2,560
// pages give 10,240. If the file cannot be opened, both numbers stay 0 and so does the result.
long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * 4;
}

void BM_EightFreshColumnWriters(benchmark::State& state) {
  long before = resident_kib();
  long max_growth = 0;
  for (auto _ : state) {
    {
      std::vector<columnar::ColumnarWriter> writers(8);
      benchmark::DoNotOptimize(writers.data());
      // Read while the eight writers still exist, since the block's end destroys them. The largest
      // growth over the starting size is kept, and it never drops below 0.
      max_growth = std::max(max_growth, resident_kib() - before);
    }
  }
  state.counters["rss_growth_kib"] = static_cast<double>(max_growth);
}
BENCHMARK(BM_EightFreshColumnWriters)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennox
