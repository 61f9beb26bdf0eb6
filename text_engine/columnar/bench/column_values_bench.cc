// Column value codecs over 10,000,000 rows: reads through the typed views next to the bare
// bit unpacker on the same packed bytes, range search, and serialisation throughput.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/check.h"
#include "text_engine/bitpacker/bitpacker.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace {

using namespace brennox;
using namespace brennox::columnar;

constexpr uint32_t kRows = 10'000'000;

// Pinning the extremes fixes the packed width at 13, which the bare unpacker benchmarks hard-code.
std::vector<uint64_t> width13_values() {
  std::mt19937_64 rng(13);
  std::vector<uint64_t> v(kRows);
  for (auto& x : v) x = rng() & ((1u << 13) - 1);
  v[0] = 0;
  v[1] = (1u << 13) - 1;  // amplitude 8191: width 13, minimum 0, gcd 1
  return v;
}

// A straight line of slope 37 with noise from 0 to 255. The values span hundreds of millions, yet
// stay close to a line, which suits a linear codec.
std::vector<uint64_t> ramp_values() {
  std::mt19937_64 rng(17);
  std::vector<uint64_t> v(kRows);
  for (uint32_t i = 0; i < kRows; ++i) v[i] = 1'000'000 + 37ull * i + (rng() & 255);
  return v;
}

// The column is loaded from a copy of blob, so it does not depend on this vector. blob stays for
// its size, which the serialisation benchmarks use.
struct Fixture {
  std::vector<uint64_t> values;
  std::vector<uint8_t> blob;
  std::shared_ptr<const ColumnValues<uint64_t>> column;
};

// Serialises with the default codecs, checks which one was picked, and loads the result. The order
// matters: a column in another codec would be timed under the wrong benchmark name.
Fixture make(std::vector<uint64_t> values, CodecType expected) {
  Fixture f;
  f.values = std::move(values);
  common::VecSink sink;
  KOVA_CHECK(
      serialize_u64_based_column_values(std::span<const uint64_t>(f.values), kDefaultCodecs, sink)
          .has_value(),
      "serialise");
  f.blob = sink.take();
  // The first byte of the serialised column identifies its codec.
  KOVA_CHECK(f.blob[0] == static_cast<uint8_t>(expected), "unexpected codec");
  auto r = load_u64_based_column_values<uint64_t>(SharedBytes(std::vector<uint8_t>(f.blob)));
  KOVA_CHECK(r.has_value(), "load");
  f.column = *r;
  return f;
}

// Built on the first call and shared afterwards. Benchmarks call it before their timed loop, so
// the build is not measured.
const Fixture& bitpacked() {
  static const Fixture f = make(width13_values(), CodecType::kBitpacked);
  return f;
}
const Fixture& blockwise() {
  static const Fixture f = make(ramp_values(), CodecType::kBlockwiseLinear);
  return f;
}

void BM_BareBitUnpackerGet(benchmark::State& state) {
  const auto& f = bitpacked();
  // The cast recovers the concrete view, the way to the reader and its packed bytes. It gives null
  // if the column has another codec.
  const auto* reader = dynamic_cast<const ReaderView<BitpackedReader, uint64_t>*>(f.column.get());
  KOVA_CHECK(reader != nullptr, "bit-packed view");
  const common::Bytes data = reader->inner().data();
  // The width must equal the one the column was packed with. With minimum 0 and gcd 1 the raw
  // packed numbers are the values themselves, so this sum matches the one from the views.
  const bitpacker::BitUnpacker unpacker(13);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) sum += unpacker.get(i, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

// The data set is a template argument, so one body serves both codecs.
template <const Fixture& (*F)()>
void BM_ViewGetVal(benchmark::State& state) {
  const ColumnValues<uint64_t>& c = *F().column;
  for (auto _ : state) {
    uint64_t sum = 0;
    // Each read goes through the ColumnValues interface, unlike in BM_ConcreteViewGetVal.
    for (uint32_t i = 0; i < kRows; ++i) sum += c.get_val(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

template <const Fixture& (*F)()>
void BM_ViewGetRange(benchmark::State& state) {
  const ColumnValues<uint64_t>& c = *F().column;
  std::vector<uint64_t> buf(4096);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t start = 0; start < kRows; start += 4096) {
      // The last block is shorter: 2,441 full blocks cover 9,998,336 rows, leaving 1,664.
      const size_t n = std::min<size_t>(4096, kRows - start);
      c.get_range(start, std::span<uint64_t>(buf.data(), n));
      // Adding one value per block keeps the result in use while the time stays with get_range and
      // not with summing.
      sum += buf[n - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

// get_val on the concrete view recovered behind the interface: the view type is final, so
// the call is direct and the reader's decode and the conversion inline into the loop.
template <typename Reader, const Fixture& (*F)()>
void BM_ConcreteViewGetVal(benchmark::State& state) {
  // Reader has to match the codec of the data set from F, or the cast gives null and the check
  // stops the run.
  const auto* view = dynamic_cast<const ReaderView<Reader, uint64_t>*>(F().column.get());
  KOVA_CHECK(view != nullptr, "view type");
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) sum += view->get_val(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

void BM_BareBitUnpackerRange(benchmark::State& state) {
  const auto& f = bitpacked();
  const auto* reader = dynamic_cast<const ReaderView<BitpackedReader, uint64_t>*>(f.column.get());
  const common::Bytes data = reader->inner().data();
  const bitpacker::BitUnpacker unpacker(13);
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    // Bounds 1000 to 3000 take in 2,001 of the 8,192 possible values, so about 2.4 million rows
    // match. Width 13 takes the batch path, which first sizes hits to all 10,000,000 rows; later
    // iterations reuse that capacity.
    unpacker.get_ids_for_value_range(1000, 3000, 0, kRows, data, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

void BM_ViewRangeBitpacked(benchmark::State& state) {
  const ColumnValues<uint64_t>& c = *bitpacked().column;
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    // Bounds and rows are those of BM_BareBitUnpackerRange, so the gap between the two timings is
    // what the view adds.
    c.get_row_ids_for_value_range({1000, 3000}, {0, kRows}, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

void BM_ViewRangeBlockwise(benchmark::State& state) {
  const ColumnValues<uint64_t>& c = *blockwise().column;
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    hits.clear();
    // Values climb by 37 per row from 1,000,000, so the matches form one stretch from about row
    // 2.68 million to row 5.38 million, some 2.7 million rows.
    c.get_row_ids_for_value_range({100'000'000, 200'000'000}, {0, kRows}, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

template <const Fixture& (*F)()>
void BM_Serialize(benchmark::State& state) {
  const auto& values = F().values;
  for (auto _ : state) {
    common::VecSink sink;
    // Reserving the known final size keeps repeated vector growth out of the timing.
    sink.buffer().reserve(F().blob.size());
    auto r =
        serialize_u64_based_column_values(std::span<const uint64_t>(values), kDefaultCodecs, sink);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

// Feeds the same values through an iterable and not a span, to compare the two overloads on
// identical output sizes.
template <const Fixture& (*F)()>
void BM_SerializeIterable(benchmark::State& state) {
  const auto& values = F().values;
  SpanIterable<uint64_t> iterable(values);
  for (auto _ : state) {
    common::VecSink sink;
    sink.buffer().reserve(F().blob.size());
    auto r = serialize_u64_based_column_values(iterable, kDefaultCodecs, sink);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kRows);
}

BENCHMARK(BM_BareBitUnpackerGet)->Unit(benchmark::kMillisecond);
// Explicit names replace the template spelling in the report, so results are listed by codec.
BENCHMARK(BM_ViewGetVal<bitpacked>)->Name("BM_ViewGetVal/bitpacked")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewGetRange<bitpacked>)
    ->Name("BM_ViewGetRange/bitpacked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewGetVal<blockwise>)->Name("BM_ViewGetVal/blockwise")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewGetRange<blockwise>)
    ->Name("BM_ViewGetRange/blockwise")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcreteViewGetVal<BitpackedReader, bitpacked>)
    ->Name("BM_ConcreteViewGetVal/bitpacked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcreteViewGetVal<BlockwiseLinearReader, blockwise>)
    ->Name("BM_ConcreteViewGetVal/blockwise")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBitUnpackerRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewRangeBitpacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewRangeBlockwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize<bitpacked>)->Name("BM_Serialize/bitpacked")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize<blockwise>)->Name("BM_Serialize/blockwise")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeIterable<bitpacked>)
    ->Name("BM_SerializeIterable/bitpacked")
    ->Unit(benchmark::kMillisecond);

}  // namespace
