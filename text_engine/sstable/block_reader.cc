/*
 * Decodes table blocks in two layers: BlockReader cuts the input into blocks by their length
 * fields, and the value readers turn the front of a block into ranges or addresses. Each load
 * returns the number of bytes it used, which is where the keys begin. All integers inside the
 * value part go through the vint functions, which share a moving position.
 */
#include "text_engine/sstable/block_reader.h"

#include <cstring>

namespace brennox::sstable {

namespace vint {

// 300 becomes 0xAC 0x02: the low 7 bits, 44, with the high bit set, then 2. Zero still takes one
// byte.
void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<uint64_t> deserialize(Bytes data, size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  uint64_t v = 0;
  unsigned shift = 0;
  while (pos < data.size()) {
    uint8_t b = data[pos++];
    // Shifting by 64 or more would be undefined, so bits beyond the 64th are dropped, though their
    // bytes are still consumed.
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b < 0x80) break;
  }
  return v;
}

}  // namespace vint

common::IoError corruption() { return common::invalid_data("SSTable corruption"); }

// The count is of boundaries, so it yields one range fewer. The values 3, 10, 5, 7 give 10 to 15
// and 15 to 22. A count of 0 has no start value after it.
IoResult<size_t> RangeValueReader::load(Bytes block) {
  ranges_.clear();
  size_t pos = 0;
  auto count = vint::deserialize(block, pos);
  if (!count) return kovadb::unexpected(corruption());
  if (*count == 0) return pos;
  auto start = vint::deserialize(block, pos);
  if (!start) return kovadb::unexpected(corruption());
  // Each further boundary takes at least one byte; this bounds the reservation.
  if (*count - 1 > block.size() - pos) return kovadb::unexpected(corruption());
  ranges_.reserve(static_cast<size_t>(*count - 1));
  uint64_t b = *start;
  for (uint64_t i = 1; i < *count; ++i) {
    auto d = vint::deserialize(block, pos);
    if (!d) return kovadb::unexpected(corruption());
    ranges_.push_back(ByteRange{b, b + *d});
    b += *d;
  }
  return pos;
}

IoResult<size_t> IndexValueReader::load(Bytes block) {
  addrs_.clear();
  size_t pos = 0;
  auto n = vint::deserialize(block, pos);
  auto start = vint::deserialize(block, pos);
  if (!n || !start) return kovadb::unexpected(corruption());
  // Each entry takes at least two bytes, one for each integer, so this limits the reservation by
  // the input size.
  if (*n > (block.size() - pos) / 2) return kovadb::unexpected(corruption());
  addrs_.reserve(static_cast<size_t>(*n));
  uint64_t s = *start, ord = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = vint::deserialize(block, pos);
    auto delta = vint::deserialize(block, pos);
    if (!len || !delta) return kovadb::unexpected(corruption());
    // Ordinals add up from 0, and blocks lie end to end. The values 2, 100, 40, 0, 60, 8 give 100
    // to 140 at ordinal 0 and 140 to 200 at ordinal 8.
    ord += *delta;
    addrs_.push_back(BlockAddr{ByteRange{s, s + *len}, ord});
    s += *len;
  }
  return pos;
}

IoResult<bool> BlockReader::read_block() {
  // Cleared first, so that block() is empty after the end or a failure.
  block_ = common::SharedBytes();
  if (remaining_.empty()) return false;
  if (remaining_.size() < 4) {
    return kovadb::unexpected(common::unexpected_eof("failed to read block_len"));
  }
  uint32_t len;
  std::memcpy(&len, remaining_.data(), 4);
  remaining_.advance(4);
  if (len < 2) {
    // Dropping the rest makes later calls report the end too, even if bytes follow the marker.
    remaining_ = common::SharedBytes();
    return false;
  }
  if (remaining_.size() < len) {
    return kovadb::unexpected(common::unexpected_eof("failed to read block content"));
  }
  const uint8_t compression = remaining_[0];
  if (compression == 1) {
    return kovadb::unexpected(common::IoError(common::IoErrorKind::kUnsupported,
                                              "zstd-compression feature is not enabled"));
  }
  // Leaves out the flag byte, so the value readers start at the value block.
  block_ = remaining_.slice(1, len);
  remaining_.advance(len);
  return true;
}

}  // namespace brennox::sstable
