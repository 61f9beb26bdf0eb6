/*
 * Stores a column as lines plus bit-packed residuals, in two passes: the estimators first see the
 * values through collect and finalize to predict a size, then serialize walks them again and
 * writes the body. The linear codec fits its line to the first 512 values and puts stats, line and
 * width before the residuals. The blockwise codec fits each block anew and writes the residuals
 * first, then one record per block and the length of those records, so its load works back from
 * the end. Both loads check lengths before they build a reader.
 */
#include "text_engine/columnar/column_values/linear.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/common/float_order.h"
#include "text_engine/common/binary.h"

namespace brennox::columnar {

namespace {

constexpr uint64_t kHalf = (uint64_t{1} << 63) - 1;  // 2^63 - 1: keeps deviations unsigned

IoResult<uint8_t> read_width(SharedBytes& bytes) {
  KOVA_ASSIGN_OR_RETURN(uint8_t width, common::deserialize<uint8_t>(bytes));
  KOVA_TRY(check_width(width));
  return width;
}

}  // namespace

// --- Linear ---------------------------------------------------------------------------

void LinearCodecEstimator::collect(uint64_t value) {
  // Once the line exists, values are measured against it and no longer buffered.
  if (line_) {
    follow_line(value);
    return;
  }
  block_.push_back(value);
  if (block_.size() == kLineBlockLen) {
    line_ = Line::train(block_);
    // Replaying the training block makes num_fed_ start at row 0 and lets the deviation range
    // cover these rows too.
    for (uint64_t v : block_) follow_line(v);
    block_.clear();
    block_.shrink_to_fit();
  }
}

void LinearCodecEstimator::follow_line(uint64_t value) {
  // Adding kHalf puts a value on the line in the middle of the unsigned range, so plain
  // comparisons order values below and above it. With values from 3 below to 5 above, the range is
  // kHalf - 3 to kHalf + 5.
  const uint64_t deviation = value + kHalf - line_->eval(num_fed_);
  if (deviation < min_deviation_) min_deviation_ = deviation;
  if (deviation > max_deviation_) max_deviation_ = deviation;
  ++num_fed_;
}

void LinearCodecEstimator::finalize() {
  // Moves the line down to the lowest deviation, so residuals start at 0: in the case of 3 below
  // and 5 above, the intercept drops by 3 and residuals run from 0 to 8, which takes 4 bits. Call
  // it once, after the last collect and before estimate or serialize, since a second call would
  // shift the intercept again.
  if (line_) line_->intercept = line_->intercept + min_deviation_ - kHalf;
}

std::optional<uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  const uint64_t w = num_bits(max_deviation_ - min_deviation_);
  // The 1 is the width byte, and the packed bits are rounded up to whole bytes.
  return stats.num_bytes() + line_->num_bytes() + 1 + (w * stats.num_rows + 7) / 8;
}

IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats,
                                               ValueIterator<uint64_t>& values,
                                               ByteSink& writer) const {
  KOVA_CHECK(line_.has_value(), "the linear codec was chosen without a line");
  KOVA_TRY(stats.serialize(writer));
  KOVA_TRY(line_->serialize(writer));
  const uint8_t w = num_bits(max_deviation_ - min_deviation_);
  KOVA_TRY(common::serialize<uint8_t>(w, writer));
  bitpacker::BitPacker packer;
  uint32_t i = 0;
  uint64_t chunk[512];
  while (const size_t n = values.next_batch(chunk)) {
    for (size_t k = 0; k < n; ++k, ++i) {
      // The residual comes from the raw value, not one normalised by minimum and gcd. It fits in w
      // bits because the first pass measured the same values at the same rows.
      KOVA_TRY(packer.write(chunk[k] - line_->eval(i), w, writer));
    }
  }
  return packer.flush(writer);
}

IoResult<LinearReader> LinearCodec::load(SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(bytes));
  KOVA_ASSIGN_OR_RETURN(Line line, Line::deserialize(bytes));
  KOVA_ASSIGN_OR_RETURN(uint8_t width, read_width(bytes));
  KOVA_TRY(check_packed_len(bytes.size(), width, stats.num_rows));
  return LinearReader(std::move(bytes), stats, line, width);
}

// --- Blockwise linear -----------------------------------------------------------------

void BlockwiseLinearEstimator::flush_block_estimate() {
  // Lets finalize run after a column whose length is a multiple of 512, where no partial block is
  // left.
  if (block_.empty()) return;
  // The minimum and gcd are not known until the whole column has been seen, so this fit uses raw
  // values; estimate later subtracts what the gcd should save.
  const Line line = Line::train(block_);
  uint64_t max_residual = 0;
  for (uint32_t i = 0; i < block_.size(); ++i) {
    const uint64_t r = block_[i] - line.eval(i);
    if (r > max_residual) max_residual = r;
  }
  data_bytes_ += (uint64_t{num_bits(max_residual)} * block_.size() + 7) / 8;
  meta_bytes_ += 1 + line.num_bytes();
  block_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  uint64_t e = stats.num_bytes() + data_bytes_ + meta_bytes_ + 4;
  if (stats.gcd > 1) {
    // Dividing by the gcd saves about log2(gcd) bits per row, rounded down here; the factor 0.125
    // turns bits into bytes.
    const float log2_gcd = std::floor(std::log2(static_cast<float>(stats.gcd)));
    const float gain_f = log2_gcd * static_cast<float>(stats.num_rows) * 0.125f;
    const uint64_t gain = kovadb::saturating_cast<uint64_t>(gain_f);
    // Stops at 0 because the unsigned subtraction would otherwise wrap to a huge size.
    e = e > gain ? e - gain : 0;
  }
  return e;
}

IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                   ValueIterator<uint64_t>& values,
                                                   ByteSink& writer) const {
  KOVA_TRY(stats.serialize(writer));
  // Rounds up in 64 bits, since adding 511 to a row count near 2^32 would overflow 32 bits.
  const uint32_t num_blocks =
      static_cast<uint32_t>((uint64_t{stats.num_rows} + kLineBlockLen - 1) / kLineBlockLen);
  const DividerU64 divider(stats.gcd);
  std::vector<uint64_t> block;
  block.reserve(kLineBlockLen);
  // Per block: slope, intercept, width; written after the data.
  common::VecSink meta;
  bitpacker::BitPacker packer;
  uint32_t made = 0;
  for (;;) {
    // The buffer must have its full length before the call, as its size is the room offered to
    // next_batch; it is then cut to the number of values received.
    block.resize(kLineBlockLen);
    block.resize(values.next_batch(block));
    if (block.empty()) break;
    // Each difference from the minimum is a multiple of the gcd, which divide_exact requires. The
    // reader undoes this with min_value + gcd * x.
    for (uint64_t& v : block) v = divider.divide_exact(v - stats.min_value);
    const Line line = Line::train(block);
    uint64_t max_residual = 0;
    for (uint32_t i = 0; i < block.size(); ++i) {
      // Residuals replace the values in place because the width must be known before the first one
      // is packed.
      block[i] -= line.eval(i);
      if (block[i] > max_residual) max_residual = block[i];
    }
    const uint8_t w = num_bits(max_residual);
    // The packer is not flushed between blocks: 512 residuals of w bits fill exactly 64 * w bytes,
    // so the next block starts on a byte boundary.
    for (uint64_t r : block) KOVA_TRY(packer.write(r, w, writer));
    KOVA_TRY(line.serialize(meta));
    KOVA_TRY(common::serialize<uint8_t>(w, meta));
    ++made;
    // A short batch is taken as the end of the column.
    if (block.size() < kLineBlockLen) break;
  }
  KOVA_TRY(packer.flush(writer));
  KOVA_CHECK(made == num_blocks, "the second pass gave another number of values");
  KOVA_TRY(writer.write_all(meta.buffer()));
  return common::serialize<uint32_t>(static_cast<uint32_t>(meta.buffer().size()), writer);
}

IoResult<BlockwiseLinearReader> BlockwiseLinearCodec::load(SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(bytes));
  if (bytes.size() < 4) {
    return kovadb::unexpected(common::invalid_data("Blockwise linear body is too short"));
  }
  uint32_t meta_len;
  std::memcpy(&meta_len, bytes.data() + bytes.size() - 4, 4);
  const size_t before_footer = bytes.size() - 4;
  // Must come before the subtraction below, which would wrap for a length that is too large.
  if (meta_len > before_footer) {
    return kovadb::unexpected(
        common::invalid_data("Blockwise linear metadata length exceeds the body"));
  }
  const size_t data_len = before_footer - meta_len;
  SharedBytes data = bytes.slice(0, data_len);
  SharedBytes meta = bytes.slice(data_len, before_footer);
  const uint64_t num_blocks = (uint64_t{stats.num_rows} + kLineBlockLen - 1) / kLineBlockLen;
  auto blocks = std::make_shared<std::vector<LineBlock>>();
  // A block record takes at least three bytes, which bounds the reservation; a short
  // metadata region fails in the loop with the error of the field that ran out.
  blocks->reserve(std::max<uint64_t>(1, std::min<uint64_t>(num_blocks, meta.size() / 3)));
  uint64_t offset = 0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    LineBlock block;
    KOVA_ASSIGN_OR_RETURN(block.line, Line::deserialize(meta));
    KOVA_ASSIGN_OR_RETURN(uint8_t width, read_width(meta));
    block.unpacker = bitpacker::BitUnpacker(width);
    // Width 64 is separate because shifting a 64-bit integer by 64 is undefined.
    block.mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    block.data_offset = offset;
    const uint64_t rows_in_block =
        k + 1 < num_blocks ? kLineBlockLen : stats.num_rows - k * kLineBlockLen;
    // Keeps data_len - offset from wrapping in the length check.
    if (offset > data_len) {
      return kovadb::unexpected(
          common::invalid_data("Blockwise linear block lies outside the data"));
    }
    KOVA_TRY(check_packed_len(data_len - offset, width, rows_in_block));
    // A full block takes 512 * width / 8 bytes. After a short last block the offset may pass the
    // data, but it is not used again.
    offset += uint64_t{64} * width;
    blocks->push_back(block);
  }
  // The reader takes the last block's index as size - 1, which would wrap for an empty list.
  if (blocks->empty()) blocks->push_back(LineBlock{});
  return BlockwiseLinearReader(std::move(blocks), std::move(data), stats);
}

}  // namespace brennox::columnar
