// Postings decoding: unpacking one 128-value block (SIMD and scalar builds side by side), a
// full advance() scan of a 1,000,000-document term, and seek() with a stride of 1,000.
//
//   brennox_core_bench --benchmark_filter='Unpack|Postings' --benchmark_repetitions=5
#include <array>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/block_packer.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/termdict/termdict.h"

namespace {

namespace postings = brennox::postings;
namespace schema = brennox::schema;
namespace directory = brennox::directory;
using brennox::docset::TERMINATED;

// The unpacker is a template argument, so the SIMD and scalar variants run through the same loop
// on the same input.
template <size_t (*Unpack)(const uint8_t*, uint8_t, uint32_t*)>
void BM_Unpack(benchmark::State& state) {
  const auto bits = static_cast<uint8_t>(state.range(0));
  std::mt19937 rng(1);
  std::array<uint32_t, 128> in, out;
  // Keeps the low bits only: a width of 5 gives values 0 to 31. Width 32 needs its own case
  // because shifting a 32-bit value by 32 is undefined.
  for (auto& v : in) v = bits == 32 ? rng() : rng() & ((1u << bits) - 1);
  // Room for the widest block: 128 values of 32 bits take 512 bytes, and a width of b takes 16 *
  // b.
  std::vector<uint8_t> packed(16 * 32);
  // The scalar packer prepares the input for both variants, so they must agree on the packed
  // layout.
  postings::scalar::pack_block(in.data(), bits, packed.data());
  for (auto _ : state) {
    Unpack(packed.data(), bits, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Unpack<&postings::simd::unpack_block>)->Name("UnpackSimd")->DenseRange(1, 32);
BENCHMARK(BM_Unpack<&postings::scalar::unpack_block>)->Name("UnpackScalar")->DenseRange(1, 32);

// Strict deltas (stored less one) into running sums, as document blocks are decoded.
template <size_t (*Unpack)(const uint8_t*, uint8_t, uint32_t, bool, uint32_t*)>
void BM_UnpackDelta(benchmark::State& state) {
  const auto bits = static_cast<uint8_t>(state.range(0));
  std::mt19937 rng(1);
  std::array<uint32_t, 128> in, out;
  // This mask works only below 32 bits, which the registered widths of 1 to 16 respect.
  for (auto& v : in) v = rng() & ((1u << bits) - 1);
  std::vector<uint8_t> packed(16 * 32);
  postings::scalar::pack_block(in.data(), bits, packed.data());
  uint32_t base = 0;
  for (auto _ : state) {
    Unpack(packed.data(), bits, base, true, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    // Feeds each result into the next call, so successive calls depend on each other. The mask
    // keeps the base under 65,536; even at width 16 the running sum stays at or below 65,535 + 128
    // * 65,536 = 8,454,143, far from overflow.
    base = out[0] & 0xFFFF;
  }
}
BENCHMARK(BM_UnpackDelta<&postings::simd::unpack_block_delta>)
    ->Name("UnpackDeltaSimd")
    ->DenseRange(1, 16);
BENCHMARK(BM_UnpackDelta<&postings::scalar::unpack_block_delta>)
    ->Name("UnpackDeltaScalar")
    ->DenseRange(1, 16);

struct BigTerm {
  brennox::termdict::TermInfo info;
  brennox::common::FileSlice body = brennox::common::FileSlice::empty();
};

// Writes a one-term index to a RAM directory on the first call and hands out the same term
// afterwards.
const BigTerm& big_term() {
  static const BigTerm term = [] {
    schema::SchemaBuilder builder;
    schema::TextOptions o;
    // Frequencies but no positions: write_doc therefore gets an empty position list, and readers
    // are given an empty positions slice.
    o.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqs, true, {}};
    builder.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
    directory::RamDirectory dir;
    postings::InvertedIndexSerializer ser(directory::CompositeWrite(dir.open_write("t").value()),
                                          directory::CompositeWrite(dir.open_write("p").value()),
                                          directory::CompositeWrite(dir.open_write("q").value()),
                                          std::move(builder).build());
    {
      auto fs = ser.new_field(schema::Field(0), 0, nullptr).value();
      (void)fs.new_term("a", 1000000, true);
      std::mt19937 rng(2);
      uint32_t doc = 0;
      // The count must equal the document count announced to new_term.
      for (int i = 0; i < 1000000; ++i) {
        // Gaps of 1 to 3 keep the ids strictly increasing. They average 2, so the last id lies
        // near 2,000,000 and cannot pass 3,000,000.
        doc += 1 + rng() % 3;
        fs.write_doc(doc, 1 + rng() % 3, {});
      }
      (void)fs.close_term();
      (void)fs.close();
    }
    (void)ser.close();
    auto open = [&](const char* n) {
      return directory::CompositeFile::open(dir.open_read(n).value())
          .value()
          .open_read_with_idx(0, 0)
          .value();
    };
    BigTerm t;
    t.body = open("p").slice_from(8);
    auto dict = brennox::termdict::TermDictionary::open(
                    brennox::termdict::strip_dictionary_type(open("t")).value())
                    .value();
    // The dictionary holds a single term, so its ordinal is 0.
    t.info = dict.term_info_from_ord(0).value();
    return t;
  }();
  return term;
}

postings::SegmentPostings open_big() {
  const BigTerm& t = big_term();
  return postings::read_postings_from_terminfo(t.info, t.body, brennox::common::FileSlice::empty(),
                                               schema::IndexRecordOption::kWithFreqs,
                                               schema::IndexRecordOption::kWithFreqs)
      .value();
}

void BM_PostingsAdvanceScan(benchmark::State& state) {
  for (auto _ : state) {
    // A scan uses up its cursor, so each iteration opens a new one and the opening cost is part of
    // the time.
    auto p = open_big();
    uint64_t sum = 0;
    // Reading the frequency at each document brings the frequencies into the measured work, not
    // just the ids.
    for (auto d = p.doc(); d != TERMINATED; d = p.advance()) sum += p.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_PostingsAdvanceScan)->Unit(benchmark::kMillisecond);

void BM_PostingsSeekStride1000(benchmark::State& state) {
  int64_t calls = 0;
  for (auto _ : state) {
    auto p = open_big();
    // The stride is in document ids, about 500 postings with an average gap of 2. A seek lands at
    // most 2 past its target, so the next target is still ahead. The final seek, which finds the
    // end, is not counted.
    for (uint32_t target = 1000; p.seek(target) != TERMINATED; target += 1000) ++calls;
    benchmark::DoNotOptimize(p.doc());
  }
  // Already summed over all iterations, so unlike the scan's count it is not multiplied by them.
  state.SetItemsProcessed(calls);
}
BENCHMARK(BM_PostingsSeekStride1000)->Unit(benchmark::kMicrosecond);

}  // namespace
