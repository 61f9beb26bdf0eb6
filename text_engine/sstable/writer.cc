/*
 * Turns a stream of increasing keys and their values into a block-structured table. For each key,
 * begin_insert appends the encoded key to block_, the caller records the value in the ValueWriter,
 * and end_insert counts the key and may close the block. Values precede keys in a written block,
 * so both stay in memory until flush_block. finish comes last, since it writes the remainder, the
 * index and the footer.
 */
#include "text_engine/sstable/writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "text_engine/sstable/block_reader.h"

namespace brennox::sstable {

namespace {

std::string debug_bytes(Bytes b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

// Ranges that touch share a boundary: 100..105 and 105..109 are kept as 100, 105, 109.
void RangeValueWriter::write(const ByteRange& range) {
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else if (boundaries_.back() != range.start) {
    kovadb::throw_assertion_failure(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", boundaries_.back(),
                    range.start));
  }
  boundaries_.push_back(range.end);
}

// Writes the count, then the differences: 100, 105, 109 becomes 3, 100, 5, 4. The first boundary
// is absolute, so no earlier block is needed to decode it.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  vint::serialize_into_vec(boundaries_.size(), out);
  uint64_t previous = 0;
  for (uint64_t b : boundaries_) {
    vint::serialize_into_vec(b - previous, out);
    previous = b;
  }
}

WriterCore::WriterCore(common::ByteSink& sink, ValueWriter& values)
    : buffered_(sink, 8192), output_(buffered_), values_(values) {
  previous_key_.reserve(50);
  block_.reserve(2 * kBlockThreshold);
}

void WriterCore::begin_insert(Bytes key) {
  const bool block_empty = first_ordinal_of_block_ == num_terms_;
  // The closed block's index key can be shortened only once the key following it is known.
  if (block_empty && !index_.is_empty()) index_.shorten_last_block_key_given_next_key(key);
  size_t keep = 0;
  while (keep < previous_key_.size() && keep < key.size() && previous_key_[keep] == key[keep]) {
    ++keep;
  }
  // After "abc", "abd" and "abcd" pass, while "abc" and "ab" fail because nothing is left past the
  // shared prefix. A block's first key skips this test, so it may be empty.
  if (!block_empty) {
    const bool increasing =
        keep < key.size() && (keep == previous_key_.size() || previous_key_[keep] < key[keep]);
    if (!increasing) {
      kovadb::throw_assertion_failure(fmt::format("Keys should be increasing. ({} > {})",
                                                  debug_bytes(previous_key_), debug_bytes(key)));
    }
  }
  previous_key_.resize(key.size());
  std::copy(key.begin() + keep, key.end(), previous_key_.begin() + keep);
  const size_t add = key.size() - keep;
  // Both lengths fit in one byte here: keep 3 and add 2 give 0x23.
  if (keep < 16 && add < 16) {
    block_.push_back(static_cast<uint8_t>(keep | (add << 4)));
  } else {
    // As a short form, 0x01 would mean keep 1, add 0, which an increasing key can't produce, so it
    // can mark the long form.
    block_.push_back(0x01);
    vint::serialize_into_vec(keep, block_);
    vint::serialize_into_vec(add, block_);
  }
  block_.insert(block_.end(), key.begin() + keep, key.end());
}

IoResult<void> WriterCore::end_insert() {
  ++num_terms_;
  // Tested after the append, and on key bytes alone, so a block ends up past the threshold
  // whatever its values take.
  if (block_.size() > kBlockThreshold) {
    KOVA_ASSIGN_OR_RETURN(std::optional<ByteRange> range, flush_block());
    if (range) {
      index_.add_block(previous_key_, *range, first_ordinal_of_block_);
      first_ordinal_of_block_ = num_terms_;
      // Makes the next block's first key be stored whole. Must follow add_block, which needs the
      // last key.
      previous_key_.clear();
    }
  }
  return {};
}

IoResult<std::optional<ByteRange>> WriterCore::flush_block() {
  if (block_.empty()) return std::optional<ByteRange>();
  const uint64_t start = output_.written_bytes();
  scratch_.clear();
  values_.serialize_block(scratch_);
  values_.clear();
  std::vector<uint8_t> head;
  // The length leaves out its own four bytes but counts the zero byte after it: 10 value bytes and
  // 20 key bytes give 31.
  kovadb::append_le<uint32_t>(head, static_cast<uint32_t>(scratch_.size() + block_.size() + 1));
  head.push_back(0);
  KOVA_TRY(output_.write_all(head));
  KOVA_TRY(output_.write_all(scratch_));
  KOVA_TRY(output_.write_all(block_));
  block_.clear();
  scratch_.clear();
  return std::optional<ByteRange>(ByteRange{start, output_.written_bytes()});
}

IoResult<void> WriterCore::finish() {
  KOVA_ASSIGN_OR_RETURN(std::optional<ByteRange> range, flush_block());
  if (range) {
    index_.add_block(previous_key_, *range, first_ordinal_of_block_);
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
  }
  // Stands where a block length would, and can't be mistaken for one because a written block's
  // length is above zero.
  std::vector<uint8_t> marker(4, 0);
  KOVA_TRY(output_.write_all(marker));
  const uint64_t index_offset = output_.written_bytes();
  KOVA_ASSIGN_OR_RETURN(uint64_t fst_len, index_.serialize(output_));
  std::vector<uint8_t> footer;
  kovadb::append_le<uint64_t>(footer, fst_len);
  kovadb::append_le<uint64_t>(footer, index_offset);
  kovadb::append_le<uint64_t>(footer, num_terms_);
  kovadb::append_le<uint32_t>(footer, kSSTableVersion);
  KOVA_TRY(output_.write_all(footer));
  return buffered_.flush();
}

}  // namespace brennox::sstable
