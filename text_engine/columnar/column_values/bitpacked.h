// The bit-packed codec: every value stored as (value - minimum) / gcd at the width of the
// amplitude.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/bitpacker/bitpacker.h"
#include "text_engine/columnar/column_values/column_codec.h"

namespace brennox::columnar {

// Reads a bit-packed body. The load checks that the body holds every row, so get_val of a
// row below num_vals() reads inside the body without a check of its own.
class BitpackedReader final : public ColumnValues<uint64_t> {
 public:
  BitpackedReader(SharedBytes data, ColumnStats stats)
      : data_(std::move(data)), stats_(stats), unpacker_(num_bits(stats.amplitude())) {}

  uint64_t get_val(uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, data_.as_slice());
  }
  // Replaces `hits` with the rows of `rows` (clamped to num_vals()) whose value lies in
  // `range`, in increasing order.
  void get_row_ids_for_value_range(ValueRange<uint64_t> range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }
  const bitpacker::BitUnpacker& unpacker() const { return unpacker_; }
  Bytes data() const { return data_.as_slice(); }

 private:
  SharedBytes data_;
  ColumnStats stats_;
  bitpacker::BitUnpacker unpacker_;
};

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t) override {}
  void collect_all(std::span<const uint64_t>) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                           ByteSink& writer) const override;
};

struct BitpackedCodec {
  static constexpr CodecType kType = CodecType::kBitpacked;
  using Reader = BitpackedReader;
  using Estimator = BitpackedCodecEstimator;
  // `bytes`: the blob after its codec byte.
  static IoResult<BitpackedReader> load(SharedBytes bytes);
};

}  // namespace brennox::columnar
