// The linear codec (one line through the whole column, residuals bit-packed) and the
// blockwise-linear codec (one line per block of 512 rows over the values normalised by the
// column's minimum and gcd).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "text_engine/bitpacker/bitpacker.h"
#include "text_engine/columnar/column_values/column_codec.h"
#include "text_engine/columnar/column_values/line.h"

namespace brennox::columnar {

inline constexpr uint32_t kLineBlockLen = 512;

// Reads a linear body: eval(idx) + the residual of row idx. The load checks that the body
// holds every row.
class LinearReader final : public ColumnValues<uint64_t> {
 public:
  LinearReader(SharedBytes data, ColumnStats stats, Line line, uint8_t width)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(width) {}

  uint64_t get_val(uint32_t idx) const override {
    return line_.eval(idx) + unpacker_.get(idx, data_.as_slice());
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

 private:
  SharedBytes data_;
  ColumnStats stats_;
  Line line_;
  bitpacker::BitUnpacker unpacker_;
};

class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override;
  void finalize() override;
  // Nothing below 512 values.
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                           ByteSink& writer) const override;

 private:
  void follow_line(uint64_t value);

  std::vector<uint64_t> block_;
  std::optional<Line> line_;
  uint64_t min_deviation_ = ~uint64_t{0};
  uint64_t max_deviation_ = 0;
  uint32_t num_fed_ = 0;
};

struct LinearCodec {
  static constexpr CodecType kType = CodecType::kLinear;
  using Reader = LinearReader;
  using Estimator = LinearCodecEstimator;
  static IoResult<LinearReader> load(SharedBytes bytes);
};

// One block of a blockwise-linear body: its line, the unpacker of its width and where its
// residuals start in the data.
struct LineBlock {
  Line line;
  bitpacker::BitUnpacker unpacker{0};
  uint64_t data_offset = 0;
  uint64_t mask = 0;  // the unpacker's mask, for the reader's inlined load
};

// Reads a blockwise-linear body. The load checks every block's residuals against the data,
// so get_val of a row below num_vals() needs no check of its own. REQUIRES: `blocks` is not
// empty (an empty column gets one block of width 0).
class BlockwiseLinearReader final : public ColumnValues<uint64_t> {
 public:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<LineBlock>> blocks, SharedBytes data,
                        ColumnStats stats)
      : blocks_(std::move(blocks)),
        data_(std::move(data)),
        stats_(stats),
        first_block_(blocks_->data()),
        last_block_(static_cast<uint32_t>(blocks_->size() - 1)) {}

  uint64_t get_val(uint32_t idx) const override {
    const LineBlock& block = block_of(idx);
    const uint32_t pos = idx & (kLineBlockLen - 1);
    const uint64_t bit = uint64_t{pos} * block.unpacker.num_bits();
    const uint64_t byte = block.data_offset + (bit >> 3);
    if (byte + 8 <= data_.size()) [[likely]] {
      uint64_t word;
      std::memcpy(&word, data_.data() + byte, 8);
      const uint64_t packed = (word >> (bit & 7)) & block.mask;
      return stats_.min_value + stats_.gcd * (block.line.eval(pos) + packed);
    }
    return get_val_near_end(idx);
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

 private:
  // Rows past the end fall into the last block (there is always one), whose unpacker never
  // reads outside the data.
  const LineBlock& block_of(uint32_t idx) const {
    const uint32_t k = idx >> 9;
    return first_block_[k < last_block_ ? k : last_block_];
  }
  // The rows whose 8-byte load would pass the end of the data, out of line.
  [[gnu::noinline]] uint64_t get_val_near_end(uint32_t idx) const {
    const LineBlock& block = block_of(idx);
    const uint32_t pos = idx & (kLineBlockLen - 1);
    const uint64_t packed = block.unpacker.get(pos, data_.as_slice().subspan(block.data_offset));
    return stats_.min_value + stats_.gcd * (block.line.eval(pos) + packed);
  }

  std::shared_ptr<const std::vector<LineBlock>> blocks_;
  SharedBytes data_;
  ColumnStats stats_;
  const LineBlock* first_block_;  // into *blocks_
  uint32_t last_block_;
};

class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  BlockwiseLinearEstimator() { block_.reserve(kLineBlockLen); }
  void collect(uint64_t value) override { collect_one(value); }
  void collect_all(std::span<const uint64_t> values) override {
    for (uint64_t v : values) collect_one(v);
  }
  void finalize() override { flush_block_estimate(); }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                           ByteSink& writer) const override;

 private:
  void collect_one(uint64_t value) {
    block_.push_back(value);
    if (block_.size() == kLineBlockLen) flush_block_estimate();
  }
  void flush_block_estimate();

  std::vector<uint64_t> block_;
  uint64_t data_bytes_ = 0;
  uint64_t meta_bytes_ = 0;
};

struct BlockwiseLinearCodec {
  static constexpr CodecType kType = CodecType::kBlockwiseLinear;
  using Reader = BlockwiseLinearReader;
  using Estimator = BlockwiseLinearEstimator;
  static IoResult<BlockwiseLinearReader> load(SharedBytes bytes);
};

}  // namespace brennox::columnar
