// PositionReader: the position deltas of one term, read lazily block by block.
//
// Layout: VInt(number of packed blocks), one width byte per packed block, the packed blocks
// (16 x width bytes each), then fewer than 128 VInt deltas. The reader moves forward and goes
// back to the term's start only when asked for an index before the blocks it has skipped.
//
// Thread safety: one thread per reader; the bytes are shared and immutable.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/error/error.h"

namespace brennox::positions {

class PositionReader {
 public:
  // Checks the block count, the widths and that the packed blocks lie inside the bytes; damage
  // is a DataCorruption error.
  static error::Result<PositionReader> open(common::SharedBytes bytes);

  // Fills out with the deltas of indexes start .. start + out.size() - 1 of the term's stream.
  // Returns false, leaving the reader usable, when the stream ends first or its tail is damaged.
  bool read(uint64_t start, std::span<uint32_t> out);

  // An upper bound of the number of deltas in the stream.
  uint64_t max_len() const { return 128u * (uint64_t{num_blocks_at_open_} + 1); }

 private:
  PositionReader() = default;
  void reset();
  void skip_blocks(uint64_t k);
  bool load_block(uint64_t relative);

  common::SharedBytes bytes_;
  const uint8_t* widths_at_open_ = nullptr;
  const uint8_t* data_at_open_ = nullptr;
  uint32_t num_blocks_at_open_ = 0;
  const uint8_t* end_ = nullptr;

  const uint8_t* widths_ = nullptr;  // widths of the blocks not skipped
  uint32_t num_widths_ = 0;
  const uint8_t* data_ = nullptr;  // bytes of the blocks not skipped
  uint64_t anchor_ = 0;
  static constexpr uint64_t kNoBlock = (uint64_t{1} << 63) - 1;
  uint64_t block_offset_ = kNoBlock;
  std::array<uint32_t, 128> buffer_{};
  size_t buffer_len_ = 0;
};

}  // namespace brennox::positions
