// The bit-packed codec: every value stored as (value - minimum) / gcd at the width of the
// amplitude.
#pragma once

#include <cstdint>
#include <cstring>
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
      : data_(std::move(data)),
        stats_(stats),
        unpacker_(num_bits(stats.amplitude())),
        mask_(unpacker_.num_bits() == 64 ? ~uint64_t{0}
                                         : (uint64_t{1} << unpacker_.num_bits()) - 1) {}

  // The unpacker's one-load read, with the rows whose 8-byte load would pass the end of the
  // body (the last few) kept out of line so the common path needs no saved registers.
  uint64_t get_val(uint32_t idx) const override {
    const uint64_t bit = uint64_t{idx} * unpacker_.num_bits();
    const uint64_t byte = bit >> 3;
    if (byte + 8 <= data_.size()) [[likely]] {
      uint64_t word;
      std::memcpy(&word, data_.data() + byte, 8);
      return stats_.min_value + stats_.gcd * ((word >> (bit & 7)) & mask_);
    }
    return get_val_near_end(idx);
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
  [[gnu::noinline]] uint64_t get_val_near_end(uint32_t idx) const {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, data_.as_slice());
  }

  SharedBytes data_;
  ColumnStats stats_;
  bitpacker::BitUnpacker unpacker_;
  uint64_t mask_;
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
