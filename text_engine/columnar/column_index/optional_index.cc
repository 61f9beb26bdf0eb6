/*
 * Opens the serialized set of rows that hold a value and answers membership, rank and select on
 * it. Opening turns the stored block records into a table with one entry per 65536-row block, so a
 * query finds its block by shifting the row number. Rank and membership then look inside a sparse
 * or dense body, while select first searches the running totals for the block. The cursor does the
 * same select but keeps its block and dense entry between calls, which makes ascending ranks
 * cheap.
 */
#include "text_engine/columnar/column_index/optional_index.h"

#include <algorithm>
#include <limits>

#include "src/common/check.h"
#include "text_engine/columnar/column_index/column_index_errors.h"
#include "text_engine/common/binary.h"

namespace brennox::columnar {

namespace oi = optional_index;
using oi::BlockEncoding;
using oi::BlockMeta;

namespace {

kovadb::Unexpected<common::IoError> bad(const char* message) {
  return kovadb::unexpected(common::invalid_data(message));
}

// The last index i in [lo, n) with key(i) <= target, searched from lo by doubling steps and
// then halving. REQUIRES: key(lo) <= target; key is non-decreasing on valid data (on other
// data the answer is some index in [lo, n)).
template <typename Key>
uint32_t last_at_most(const Key& key, uint32_t lo, uint32_t n, uint32_t target) {
  // With keys 0, 3, 3, 7, 9 and target 5 from index 0, the doubling stops at index 1 because
  // key(3) is 7; halving between 1 and 3 then gives 2, the later of the equal keys.
  uint32_t step = 1;
  while (lo + step < n && key(lo + step) <= target) {
    lo += step;
    step <<= 1;
  }
  // From here key(lo) is at most the target, and hi is either n or an index whose key was seen
  // above it.
  uint32_t hi = std::min(lo + step, n);
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (key(mid) <= target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Index of the k-th (from 0) set bit of w; 63 when w has no k-th bit (only on damaged bodies).
inline uint32_t select_in_word(uint64_t w, uint32_t k) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // These steps leave the number of set bits of each byte in that byte, so the multiplication
  // below can add them up without a carry between bytes.
  uint64_t s = w - ((w >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  const uint64_t prefix = s * kOnes;  // byte i: set bits in bytes 0..i
  // High bit of byte i set when prefix_i <= k (each byte of prefix is at most 64).
  const uint64_t at_most = ((uint64_t{k & 63} * kOnes | kHigh) - prefix) & kHigh;
  const uint64_t beyond = ~at_most & kHigh;
  // k was masked to 6 bits above, so larger values have to be caught here, including one that
  // wrapped around in the caller's subtraction on a damaged body.
  if (k >= 64 || beyond == 0) return 63;
  const uint32_t byte = static_cast<uint32_t>(__builtin_ctzll(beyond)) >> 3;
  const uint32_t before = byte == 0 ? 0 : static_cast<uint32_t>((prefix >> (8 * byte - 8)) & 0xFF);
  uint32_t bits = static_cast<uint32_t>((w >> (8 * byte)) & 0xFF);
  // Drops the set bits that rank before k within the byte. For w = 0x0301 and k = 2, byte 1 is
  // chosen with before = 1; clearing one bit of 0x03 leaves 0x02, so the answer is 8 + 1 = 9.
  for (uint32_t i = before; i < k; ++i) bits &= bits - 1;
  // The extra bit 8 keeps the argument nonzero, since __builtin_ctz is undefined for 0.
  return 8 * byte + static_cast<uint32_t>(__builtin_ctz(bits | 0x100));
}

// Select the in-block rank r in a dense body, starting the entry search at `entry` (updated to
// the entry that holds r).
inline uint32_t dense_select(const uint8_t* body, uint32_t r, uint32_t& entry) {
  auto count = [body](uint32_t i) -> uint32_t { return oi::dense_running_count(body, i); };
  // The remembered entry is a valid start only while its running count is at most r; a smaller
  // rank searches again from entry 0.
  if (count(entry) > r) entry = 0;
  entry = last_at_most(count, entry, oi::kDenseEntries, r);
  const uint32_t id = entry * 64 + select_in_word(oi::dense_word(body, entry), r - count(entry));
  return std::min<uint32_t>(id, oi::kRowsPerBlock - 1);
}

// Index of the first sparse entry not below `id`.
inline uint32_t sparse_lower_bound(const uint8_t* body, uint32_t n, uint16_t id) {
  // Entries before lo are below id, and those from lo + n on are not. The result is the original n
  // when every entry is below id, so callers must test for that before loading it.
  uint32_t lo = 0;
  while (n > 0) {
    const uint32_t half = n / 2;
    if (oi::load_u16(body + 2 * (lo + half)) < id) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

}  // namespace

// The raw pointer and block count are taken from metas_owner_, not from the moved-from parameter,
// which relies on metas_owner_ being declared before them. Copies share the vector, so the pointer
// stays valid in each of them.
OptionalIndex::OptionalIndex(SharedBytes block_data,
                             std::shared_ptr<const std::vector<BlockMeta>> metas, uint32_t num_rows,
                             uint32_t num_non_null_rows)
    : block_data_(std::move(block_data)),
      metas_owner_(std::move(metas)),
      metas_(metas_owner_ ? metas_owner_->data() : nullptr),
      num_blocks_(metas_owner_ ? static_cast<uint32_t>(metas_owner_->size()) : 0),
      num_rows_(num_rows),
      num_non_null_rows_(num_non_null_rows) {}

// Parses from both ends: the block count in the last two bytes gives the length of the records,
// and whatever lies between the row count and the records is block data.
IoResult<OptionalIndex> open_optional_index(SharedBytes bytes) {
  if (bytes.size() < oi::kBlockCountBytes) return bad(kShortOptionalIndex);
  const uint32_t num_records = oi::load_u16(bytes.data() + bytes.size() - 2);
  SharedBytes rest = bytes.slice(0, bytes.size() - 2);
  KOVA_ASSIGN_OR_RETURN(const uint64_t rows64, common::read_vint(rest));
  const auto num_rows = static_cast<uint32_t>(rows64);
  const size_t meta_len = size_t{num_records} * oi::kBlockMetaBytes;
  if (rest.size() < meta_len) return bad(kShortBlockMetas);
  const SharedBytes block_data = rest.slice(0, rest.size() - meta_len);
  const uint8_t* records = rest.data() + block_data.size();

  // Rounds up without adding 65535 first, which could wrap near the 32-bit limit: 65536 rows give
  // 1 block, 70000 give 2.
  const uint32_t num_blocks = (num_rows >> oi::kBlockShift) + ((num_rows & 0xFFFF) != 0 ? 1 : 0);
  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(num_blocks);
  uint32_t running = 0;
  uint64_t offset = 0;
  // Fills the gap before block n with empty sparse entries, so that metas can be indexed by block
  // number. Their running total makes rank correct for rows in an empty block.
  auto pad_to = [&](uint32_t n) {
    while (metas->size() < n) {
      metas->push_back({running, static_cast<uint32_t>(offset), BlockEncoding::kSparse, 0});
    }
  };
  for (uint32_t i = 0; i < num_records; ++i) {
    const uint32_t block = oi::load_u16(records + i * oi::kBlockMetaBytes);
    // The record stores the count minus one, so a full block of 65536 values fits in 16 bits and a
    // recorded block has at least one value.
    const uint32_t count = uint32_t{oi::load_u16(records + i * oi::kBlockMetaBytes + 2)} + 1;
    // The table size is the lowest block number still free, so this rejects duplicate as well as
    // descending records.
    if (block < metas->size()) return bad(kBlocksNotIncreasing);
    // Has to come before the subtraction below, which would wrap for a block past the last row.
    if (block >= num_blocks) return bad(kBlockPastRows);
    // The last block may be partial: with 70000 rows, block 1 has only 4464.
    const uint64_t rows_in_block =
        std::min<uint64_t>(oi::kRowsPerBlock, uint64_t{num_rows} - uint64_t{block} * 65536);
    if (count > rows_in_block) return bad(kBlockTooFull);
    pad_to(block);
    const bool dense = count >= oi::kDenseThreshold;
    // A dense count can reach 65536, which does not fit num_vals, so dense blocks store 0 there;
    // sparse counts stay below 5120.
    metas->push_back({running, static_cast<uint32_t>(offset),
                      dense ? BlockEncoding::kDense : BlockEncoding::kSparse,
                      static_cast<uint16_t>(dense ? 0 : count)});
    running += count;
    // Body lengths are not stored but follow from the count, so bodies must lie back to back in
    // record order.
    offset += dense ? oi::kDenseBlockBytes : oi::kSparseEntryBytes * count;
    if (offset > block_data.size()) return bad(kBodyPastData);
  }
  pad_to(num_blocks);
  return OptionalIndex(block_data, std::move(metas), num_rows, running);
}

// Adds the values in earlier blocks, those in earlier entries of the block, and those before the
// row in its own entry.
uint32_t OptionalIndex::rank(uint32_t doc) const {
  if (doc >= num_rows_) return num_non_null_rows_;
  const BlockMeta& m = metas_[doc >> oi::kBlockShift];
  const auto in_block = static_cast<uint16_t>(doc);
  if (m.encoding == BlockEncoding::kDense) {
    const uint8_t* entry = body(m) + (in_block / 64) * oi::kDenseEntryBytes;
    // The mask keeps the bits strictly below the row: for bit 5 it is 0x1F, and for bit 0 it is 0,
    // so the row itself is not counted.
    const uint64_t below = oi::load_u64(entry) & ~(~uint64_t{0} << (in_block % 64));
    return m.non_null_rows_before + oi::load_u16(entry + 8) + oi::popcount64(below);
  }
  return m.non_null_rows_before + sparse_lower_bound(body(m), m.num_vals, in_block);
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t doc) const {
  const uint32_t block = doc >> oi::kBlockShift;
  if (block >= num_blocks_) return std::nullopt;
  const BlockMeta& m = metas_[block];
  const auto in_block = static_cast<uint16_t>(doc);
  if (m.encoding == BlockEncoding::kDense) {
    const uint8_t* entry = body(m) + (in_block / 64) * oi::kDenseEntryBytes;
    const uint64_t word = oi::load_u64(entry);
    if (((word >> (in_block % 64)) & 1) == 0) return std::nullopt;
    const uint64_t below = word & ~(~uint64_t{0} << (in_block % 64));
    return m.non_null_rows_before + oi::load_u16(entry + 8) + oi::popcount64(below);
  }
  const uint8_t* b = body(m);
  const uint32_t i = sparse_lower_bound(b, m.num_vals, in_block);
  // The end test comes first, so the load never reads past the last sparse entry.
  if (i == m.num_vals || oi::load_u16(b + 2 * i) != in_block) return std::nullopt;
  return m.non_null_rows_before + i;
}

bool OptionalIndex::contains(uint32_t doc) const {
  const uint32_t block = doc >> oi::kBlockShift;
  if (block >= num_blocks_) return false;
  const BlockMeta& m = metas_[block];
  const auto in_block = static_cast<uint16_t>(doc);
  if (m.encoding == BlockEncoding::kDense) {
    return (oi::dense_word(body(m), in_block / 64) >> (in_block % 64)) & 1;
  }
  const uint8_t* b = body(m);
  const uint32_t i = sparse_lower_bound(b, m.num_vals, in_block);
  return i < m.num_vals && oi::load_u16(b + 2 * i) == in_block;
}

// An empty block has the same running total as the block after it, so the last match is the one
// that holds the rank. With totals 0, 10, 10, 25, rank 10 gives block 2, as block 1 is empty.
uint32_t OptionalIndex::find_block(uint32_t rank, uint32_t from) const {
  if (metas_[from].non_null_rows_before > rank) from = 0;
  return last_at_most([this](uint32_t b) { return metas_[b].non_null_rows_before; }, from,
                      num_blocks_, rank);
}

uint32_t OptionalIndex::select(uint32_t rank) const {
  KOVA_CHECK(rank < num_non_null_rows_, kRankOutOfRange);
  const uint32_t block = find_block(rank, 0);
  const BlockMeta& m = metas_[block];
  const uint32_t r = rank - m.non_null_rows_before;
  uint32_t in_block;
  if (m.encoding == BlockEncoding::kDense) {
    uint32_t entry = 0;
    in_block = dense_select(body(m), r, entry);
  } else {
    // A sparse body lists its ids in ascending order, so the in-block rank is directly the entry
    // number.
    in_block = oi::load_u16(body(m) + 2 * r);
  }
  return (block << oi::kBlockShift) + in_block;
}

void OptionalIndexSelectCursor::load_block(uint32_t rank) {
  const OptionalIndex& idx = *index_;
  current_block_ = idx.find_block(rank, current_block_);
  const BlockMeta& m = idx.metas_[current_block_];
  // The last block has no successor to bound it, so its end is the largest value and no rank
  // accepted by select triggers a reload at its upper end.
  end_rank_ = current_block_ + 1 < idx.num_blocks_
                  ? idx.metas_[current_block_ + 1].non_null_rows_before
                  : std::numeric_limits<uint32_t>::max();
  rows_before_ = m.non_null_rows_before;
  block_start_ = current_block_ << oi::kBlockShift;
  body_ = idx.body(m);
  dense_ = m.encoding == BlockEncoding::kDense;
  // The entry belongs to the previous block's body, so the search in the new one starts from 0.
  entry_ = 0;
}

uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  KOVA_CHECK(rank < index_->num_non_null_rows_, kRankOutOfRange);
  // A fresh cursor has end_rank_ 0, so its first call always loads a block before body_ is read.
  // Later calls reload only when the rank leaves the current block in either direction.
  if (rank >= end_rank_ || rank < rows_before_) load_block(rank);
  const uint32_t r = rank - rows_before_;
  if (dense_) return block_start_ + dense_select(body_, r, entry_);
  return block_start_ + oi::load_u16(body_ + 2 * r);
}

}  // namespace brennox::columnar
