/*
 * Serves arbitrary index ranges of one term's deltas from shared bytes. Opening validates the
 * width table once, so later block reads trust it without rechecking. A read moves a cursor over
 * whole blocks, decodes one block at a time into a buffer and copies from there. The cursor and
 * the buffered block are tracked apart, since a long read leaves the buffer ahead of the cursor.
 */
#include "text_engine/core/positions/position_reader.h"

#include <algorithm>

#include "text_engine/core/postings/block_packer.h"
#include "text_engine/core/postings/checked_vint.h"

namespace brennox::positions {

namespace {
error::BrennoxError corruption(std::string text) {
  return error::BrennoxError::data_corruption(error::DataCorruption::comment_only(std::move(text)));
}
}  // namespace

error::Result<PositionReader> PositionReader::open(common::SharedBytes bytes) {
  PositionReader r;
  r.bytes_ = std::move(bytes);
  const common::Bytes all = r.bytes_.as_slice();
  const uint8_t* p = all.data();
  r.end_ = all.data() + all.size();
  uint32_t count = 0;
  if (!postings::read_vint_checked(p, r.end_, count)) {
    return kovadb::unexpected(corruption("Reach end of buffer while reading VInt"));
  }
  // Must precede the loop below, which reads count width bytes.
  if (count > static_cast<size_t>(r.end_ - p)) {
    return kovadb::unexpected(corruption("positions announce more block widths than they hold"));
  }
  uint64_t packed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (p[i] > 32) return kovadb::unexpected(corruption("position block width above 32"));
    packed += 16u * p[i];
  }
  if (packed > static_cast<uint64_t>(r.end_ - (p + count))) {
    return kovadb::unexpected(corruption("position blocks end past the term's positions"));
  }
  r.widths_at_open_ = p;
  r.num_blocks_at_open_ = count;
  r.data_at_open_ = p + count;
  r.reset();
  return r;
}

void PositionReader::reset() {
  widths_ = widths_at_open_;
  num_widths_ = num_blocks_at_open_;
  data_ = data_at_open_;
  anchor_ = 0;
  block_offset_ = kNoBlock;
  buffer_len_ = 0;
}

// Widths, data and anchor advance together, so anchor_ stays the index of the first delta at
// data_.
void PositionReader::skip_blocks(uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) data_ += 16u * widths_[i];
  widths_ += k;
  num_widths_ -= static_cast<uint32_t>(k);
  anchor_ += 128 * k;
}

bool PositionReader::load_block(uint64_t relative) {
  if (relative > num_widths_) return false;
  const uint8_t* p = data_;
  for (uint64_t i = 0; i < relative; ++i) p += 16u * widths_[i];
  if (relative < num_widths_) {
    postings::unpack_block(p, widths_[relative], buffer_.data());
    buffer_len_ = 128;
  } else {
    // The tail has no stored length: it ends with the bytes, and a length under 128 marks the
    // stream's last block.
    size_t n = 0;
    while (p < end_ && n < 128) {
      if (!postings::read_vint_checked(p, end_, buffer_[n])) return false;
      ++n;
    }
    buffer_len_ = n;
  }
  block_offset_ = anchor_ + 128 * relative;
  return true;
}

bool PositionReader::read(uint64_t start, std::span<uint32_t> out) {
  if (out.empty()) return true;
  if (start < anchor_) reset();
  // Unsigned wrap makes this false for a start before the buffered block and for kNoBlock.
  if (start - block_offset_ < 128) {
    skip_blocks((block_offset_ - anchor_) / 128);
  } else {
    // Start 300 with anchor 0 gives k = 2, so the block at 256 is loaded and copying begins at
    // offset 44.
    const uint64_t k = (start - anchor_) / 128;
    if (k > num_widths_) return false;
    skip_blocks(k);
    if (!load_block(0)) {
      block_offset_ = kNoBlock;
      return false;
    }
  }
  size_t at = static_cast<size_t>(start - block_offset_);
  size_t done = 0;
  uint64_t next = 1;
  while (true) {
    const size_t avail = at < buffer_len_ ? buffer_len_ - at : 0;
    const size_t take = std::min(avail, out.size() - done);
    std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(at), take,
                out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
    if (done == out.size()) return true;
    // A failed load may have overwritten part of the buffer, so the block is forgotten.
    if (buffer_len_ != 128 || !load_block(next++)) {
      block_offset_ = kNoBlock;
      return false;
    }
    at = 0;
  }
}

}  // namespace brennox::positions
