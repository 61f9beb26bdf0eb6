/*
 * Writes and reads the blocks of the skip index, and keeps the rule that each checkpoint in a
 * block starts where the one before it ends. push enforces that rule, serialize_into relies on it
 * to store lengths instead of ranges, and deserialize rebuilds the ranges by adding those lengths
 * up.
 */
#include "text_engine/core/store/checkpoint.h"

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/binary.h"

namespace brennox::store {
namespace {

// A VInt of at most `max_bytes` bytes whose value fits in `max_value`; nothing when the bytes
// end first, the VInt runs longer or the value is too large.
std::optional<uint64_t> read_bounded_vint(common::Bytes& data, size_t max_bytes,
                                          uint64_t max_value) {
  // Each byte carries seven bits, lowest group first, and the high bit marks the last byte. For 2C
  // 82 the groups are 44 and 2, so the value is 44 + 2 * 128 = 300.
  uint64_t value = 0;
  for (size_t i = 0; i < data.size() && i < max_bytes; ++i) {
    const uint8_t byte = data[i];
    const uint64_t group = byte & 0x7F;
    const unsigned shift = static_cast<unsigned>(7 * i);
    // Bits shifted past the top would be lost silently. The tenth byte has shift 63, so its group
    // may be at most 1; an eleventh would need a shift of 70, which is undefined for 64 bits.
    if (shift >= 64 || (shift > 0 && group > (UINT64_MAX >> shift))) return std::nullopt;
    value |= group << shift;
    if (byte & 0x80) {
      if (value > max_value) return std::nullopt;
      // The caller's view moves only on success; a refused VInt leaves it in place.
      data = data.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> read_u32_vint(common::Bytes& data) {
  return read_bounded_vint(data, 5, UINT32_MAX);
}

}  // namespace

std::string Checkpoint::debug_string() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_start, doc_end, byte_start, byte_end);
}

void CheckpointBlock::push(const Checkpoint& checkpoint) {
  KOVA_CHECK(!is_full(), "assertion failed: checkpoints.len() < 8");
  if (!checkpoints_.empty()) {
    // Only the block's first start is serialised, so a gap between two checkpoints could not be
    // expressed. The first checkpoint may start anywhere.
    KOVA_CHECK(checkpoint.follows(checkpoints_.back()),
               "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  checkpoints_.push_back(checkpoint);
}

void CheckpointBlock::serialize_into(std::vector<uint8_t>& out) const {
  KOVA_CHECK(!checkpoints_.empty(), "assertion failed: !checkpoints.is_empty()");
  common::VInt::serialize_into_vec(checkpoints_.size(), out);
  common::VInt::serialize_into_vec(checkpoints_.front().doc_start, out);
  common::VInt::serialize_into_vec(checkpoints_.front().byte_start, out);
  // Documents [0..3) at bytes [0..120) and [3..5) at [120..200) are written as 2, 0, 0, then 3,
  // 120, then 2, 80.
  for (const Checkpoint& c : checkpoints_) {
    common::VInt::serialize_into_vec(c.doc_end - c.doc_start, out);
    common::VInt::serialize_into_vec(c.byte_end - c.byte_start, out);
  }
}

bool CheckpointBlock::deserialize(common::Bytes& data) {
  checkpoints_.clear();
  // Decoding works on a copy, so data still points at the block's start when false is returned.
  common::Bytes rest = data;
  const auto count = read_u32_vint(rest);
  if (!count || *count == 0 || *count > kCheckpointBlockCapacity) return false;
  const auto first_doc = read_u32_vint(rest);
  if (!first_doc) return false;
  const auto start_offset = read_bounded_vint(rest, common::VInt::kMaxBytes, UINT64_MAX);
  if (!start_offset) return false;
  uint64_t doc = *first_doc;
  uint64_t offset = *start_offset;
  for (uint64_t i = 0; i < *count; ++i) {
    const auto num_docs = read_u32_vint(rest);
    if (!num_docs) break;
    const auto num_bytes = read_u32_vint(rest);
    if (!num_bytes) break;
    // The document sum is formed in 64 bits and cannot wrap. The offset can already be near the
    // 64-bit limit, so it is tested by subtraction.
    if (doc + *num_docs > UINT32_MAX || *num_bytes > UINT64_MAX - offset) break;
    Checkpoint c{static_cast<uint32_t>(doc), static_cast<uint32_t>(doc + *num_docs), offset,
                 offset + *num_bytes};
    checkpoints_.push_back(c);
    doc = c.doc_end;
    offset = c.byte_end;
  }
  // A break above leaves fewer checkpoints than announced, and a partial block must not be handed
  // out.
  if (checkpoints_.size() != *count) {
    checkpoints_.clear();
    return false;
  }
  data = rest;
  return true;
}

}  // namespace brennox::store
