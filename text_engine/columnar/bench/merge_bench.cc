// Merging the column stores of 4 segments of 2,500,000 rows each on one thread: a u64 column
// stacked and shuffled (10% of every segment deleted), and a Str and an IpAddr column of
// 100,000 distinct values each. Items are merged rows.
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/check.h"
#include "text_engine/columnar/columnar/merge.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {
namespace {

constexpr uint32_t kSegments = 4;
// Together the segments hold 4 * 2,500,000 = 10,000,000 rows before any deletion.
constexpr uint32_t kRows = 2500000;
constexpr uint32_t kDistinct = 100000;

enum Kind : int64_t { kU64 = 0, kStr = 1, kIp = 2 };

struct Inputs {
  std::vector<std::vector<uint8_t>> files;
  std::vector<ColumnarReader> readers;
  std::vector<const ColumnarReader*> ptrs;
  std::vector<std::vector<uint8_t>> alive_bytes;
};

// Builds the inputs of one kind on first use and keeps them for the rest of the process, so both
// runs of a kind merge the same files. `kind` indexes the cache directly and must be 0, 1 or 2.
const Inputs& inputs(int64_t kind) {
  static std::unique_ptr<Inputs> cache[3];
  if (cache[kind]) return *cache[kind];
  auto in = std::make_unique<Inputs>();
  // A fixed seed per kind makes the values and the deleted rows repeat from run to run.
  std::mt19937_64 rng(static_cast<uint64_t>(kind) + 1);
  std::vector<std::string> words;
  for (uint32_t i = 0; i < kDistinct; ++i) words.push_back("term-" + std::to_string(i * 7919u));
  for (uint32_t s = 0; s < kSegments; ++s) {
    ColumnarWriter w;
    for (uint32_t r = 0; r < kRows; ++r) {
      const uint64_t x = rng();
      switch (kind) {
        case kU64:
          w.record_numerical(r, "v", NumericalValue::u64(x % 1000000));
          break;
        case kStr:
          w.record_str(r, "v", words[x % kDistinct]);
          break;
        default: {
          const uint32_t v = static_cast<uint32_t>(x % kDistinct) * 13;
          w.record_ip_addr(
              r, "v",
              Ipv6Addr::from_ipv4_mapped(10, static_cast<uint8_t>(v >> 16),
                                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)));
        }
      }
    }
    common::VecSink sink;
    KOVA_CHECK(w.serialize(kRows, sink).has_value(), "write failed");
    in->files.push_back(sink.take());
    common::BitSet alive = common::BitSet::with_max_value_and_full(kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
      if (rng() % 10 == 0) alive.remove(r);
    }
    in->alive_bytes.push_back(alive.serialize_to_vec());
  }
  for (auto& f : in->files)
    in->readers.push_back(*ColumnarReader::open(common::FileSlice::from(f)));
  // Pointers are taken only once `readers` is complete, because a growing vector moves its
  // elements. Moving the unique_ptr into the cache later leaves them valid.
  for (auto& r : in->readers) in->ptrs.push_back(&r);
  cache[kind] = std::move(in);
  return *cache[kind];
}

// Without shuffling the loop does not run, and the mapping goes on with no row list and no
// bitsets.
MergeRowOrder order_for(const Inputs& in, bool shuffled) {
  MergeDocMapping m;
  m.has_deletes = shuffled;
  for (uint32_t s = 0; s < kSegments && shuffled; ++s) {
    common::ReadOnlyBitSet bits = common::ReadOnlyBitSet::open(SharedBytes(in.alive_bytes[s]));
    // Surviving rows of segment 0 come first, then those of segment 1 and so on. The bitset is
    // walked before it is moved away below.
    bits.for_each([&](uint32_t r) { m.new_to_old.push_back({s, r}); });
    m.alive_bitsets.push_back(std::move(bits));
  }
  return build_merge_row_order(in.ptrs, std::move(m));
}

// Arguments: column kind, shuffled (0 or 1).
void BM_MergeColumn(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0));
  const bool shuffled = state.range(1) != 0;
  // Built once outside the loop: each iteration gives up a copy to the merge, and the row count is
  // still needed at the end.
  const MergeRowOrder prototype = order_for(in, shuffled);
  for (auto _ : state) {
    state.PauseTiming();
    MergeRowOrder order = prototype;
    common::VecSink sink;
    // Reserves 64 MiB while the clock is stopped, so that output up to that size causes no buffer
    // growth in the timed part.
    sink.buffer().reserve(64 << 20);
    state.ResumeTiming();
    KOVA_CHECK(merge_column_stores(in.ptrs, {}, std::move(order), sink).has_value(),
               "merge failed");
    benchmark::DoNotOptimize(sink.buffer().data());
  }
  // Counts the rows of the merged order, so deleted rows do not raise the reported rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * prototype.num_rows());
}

BENCHMARK(BM_MergeColumn)
    ->ArgNames({"kind", "shuffled"})
    ->Args({kU64, 0})
    ->Args({kU64, 1})
    ->Args({kStr, 0})
    ->Args({kStr, 1})
    ->Args({kIp, 0})
    ->Args({kIp, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace brennox::columnar
