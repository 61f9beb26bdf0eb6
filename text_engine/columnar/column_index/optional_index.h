// The opened form of an optional index: the set of rows that have a value, answering rank
// (how many set rows lie below a row) and select (the row of a given rank). Opening reads and
// checks only the row count, the block records and the block count; the block bodies stay in
// the shared bytes and are never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "text_engine/columnar/column_index/column_index_errors.h"
#include "text_engine/columnar/column_index/optional_index_format.h"
#include "text_engine/columnar/column_values/column_stats.h"
#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

namespace optional_index {

enum class BlockEncoding : uint8_t { kSparse, kDense };

// One record per 65536-row block, empty blocks included (sparse with no values, carrying the
// running totals at their place).
struct BlockMeta {
  uint32_t non_null_rows_before = 0;
  uint32_t byte_offset = 0;  // start of the body in the block data
  BlockEncoding encoding = BlockEncoding::kSparse;
  uint16_t num_vals = 0;  // entries of a sparse body

  bool operator==(const BlockMeta&) const = default;
};

}  // namespace optional_index

class OptionalIndexSelectCursor;
class OptionalIndexDocIter;

// Immutable once opened; copies share the bytes and the block records, and any number of
// threads may query one index.
//
// Opening guarantees: every body lies inside the block data, block records are ascending and
// inside ceil(num_rows / 65536) blocks, and no block counts more values than it has rows. The
// queries rely on that and read only inside the bytes, whatever the bodies hold.
class OptionalIndex {
 public:
  OptionalIndex() : OptionalIndex(SharedBytes(), {}, 0, 0) {}

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  std::span<const optional_index::BlockMeta> block_metas() const { return {metas_, num_blocks_}; }
  const SharedBytes& block_data() const { return block_data_; }

  // Set rows below `doc`; num_non_null_rows() for doc >= num_rows().
  uint32_t rank(uint32_t doc) const;
  // The rank of `doc` when it is in the set.
  std::optional<uint32_t> rank_if_exists(uint32_t doc) const;
  // Whether `doc` is in the set (false past the last block).
  bool contains(uint32_t doc) const;
  // The row of a rank. REQUIRES: rank < num_non_null_rows() (else an AssertionFailure).
  uint32_t select(uint32_t rank) const;
  // A cursor for ascending ranks; borrows the index.
  OptionalIndexSelectCursor select_cursor() const;
  // The set's rows in ascending order; borrows the index.
  OptionalIndexDocIter iter_docs() const;

 private:
  friend IoResult<OptionalIndex> open_optional_index(SharedBytes bytes);
  friend class OptionalIndexSelectCursor;

  OptionalIndex(SharedBytes block_data,
                std::shared_ptr<const std::vector<optional_index::BlockMeta>> metas,
                uint32_t num_rows, uint32_t num_non_null_rows);

  // The block holding `rank`, searched from block `from` on (from block 0 when `from` starts
  // past it). REQUIRES: rank < num_non_null_rows_.
  uint32_t find_block(uint32_t rank, uint32_t from) const;
  const uint8_t* body(const optional_index::BlockMeta& m) const {
    return block_data_.data() + m.byte_offset;
  }

  SharedBytes block_data_;
  std::shared_ptr<const std::vector<optional_index::BlockMeta>> metas_owner_;
  const optional_index::BlockMeta* metas_;
  uint32_t num_blocks_;
  uint32_t num_rows_;
  uint32_t num_non_null_rows_;
};

// Opens an optional index from its bytes (VInt first, block count last).
IoResult<OptionalIndex> open_optional_index(SharedBytes bytes);

// Maps ascending ranks to rows, resuming its block and dense-entry search where the previous
// rank left it. Borrows the index; owned by one caller. A rank below the previous one restarts
// the search (slower, same answer).
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}
  // REQUIRES: rank < num_non_null_rows() (else an AssertionFailure).
  uint32_t select(uint32_t rank);

 private:
  void load_block(uint32_t rank);

  const OptionalIndex* index_;
  uint32_t current_block_ = 0;
  uint32_t end_rank_ = 0;
  uint32_t rows_before_ = 0;
  uint32_t block_start_ = 0;
  const uint8_t* body_ = nullptr;
  bool dense_ = false;
  uint32_t entry_ = 0;  // dense: the entry the last rank fell in
};

// The rows of an optional index, ascending, through one select cursor.
class OptionalIndexDocIter final : public ValueIterator<uint32_t> {
 public:
  explicit OptionalIndexDocIter(const OptionalIndex& index)
      : cursor_(index), end_(index.num_non_null_rows()) {}
  std::optional<uint32_t> next() override {
    if (next_rank_ >= end_) return std::nullopt;
    return cursor_.select(next_rank_++);
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    return {end_ - next_rank_, end_ - next_rank_};
  }
  size_t next_batch(std::span<uint32_t> out) override {
    size_t n = 0;
    for (; n < out.size() && next_rank_ < end_; ++n) out[n] = cursor_.select(next_rank_++);
    return n;
  }

 private:
  OptionalIndexSelectCursor cursor_;
  uint32_t next_rank_ = 0;
  uint32_t end_;
};

inline OptionalIndexSelectCursor OptionalIndex::select_cursor() const {
  return OptionalIndexSelectCursor(*this);
}
inline OptionalIndexDocIter OptionalIndex::iter_docs() const { return OptionalIndexDocIter(*this); }

}  // namespace brennox::columnar
