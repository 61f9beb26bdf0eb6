// Merging the Str and Bytes columns of several segments: the union of the sorted term
// dictionaries (a k-way merge), the old-to-new term ordinals of every input, and the merged
// blob [dictionary][column index][remapped term ordinals][u32 index length][u32 dictionary
// length], the layout of a fresh column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/columnar/column_index/column_index_writer.h"
#include "text_engine/columnar/columnar/column.h"
#include "text_engine/columnar/columnar/merge_row_order.h"

namespace brennox::columnar {

// One input's term stream (absent for an input without the column) and the input's ordinal.
struct TermsWithSegmentOrd {
  std::optional<sstable::Streamer<sstable::VoidValueReader>> streamer;
  uint32_t segment_ord = 0;
};

// The union of sorted term streams, each term once, in increasing byte order.
class TermMerger {
 public:
  struct Match {
    uint32_t segment_ord;
    uint64_t term_ord;
  };

  explicit TermMerger(std::vector<TermsWithSegmentOrd> streams);

  // Moves to the next term; false once every stream is exhausted. A stream that fails to read
  // its dictionary is an error, and so is one whose terms do not increase (a damaged
  // dictionary), found when the merged terms stop increasing.
  IoResult<bool> advance();
  // After a successful advance: the term (valid until the next advance) and the streams on it,
  // in increasing segment ordinal.
  Bytes key() const;
  std::span<const Match> matching_segments() const { return matches_; }

 private:
  std::vector<TermsWithSegmentOrd> streams_;
  std::vector<size_t> heap_;     // stream indexes; the smallest (key, segment) on top
  std::vector<size_t> current_;  // streams on the current term
  std::vector<Match> matches_;
  std::vector<uint8_t> last_key_;  // the term of the previous advance
  bool has_last_key_ = false;
};

// Per input, the new ordinal of each old term ordinal.
class TermOrdinalMapping {
 public:
  void add_segment(uint64_t num_terms) { per_segment_.emplace_back(num_terms, 0); }
  void set(uint32_t segment_ord, uint64_t old_ord, uint64_t new_ord) {
    per_segment_[segment_ord][old_ord] = new_ord;
  }
  std::span<const uint64_t> segment(uint32_t segment_ord) const {
    return per_segment_[segment_ord];
  }

 private:
  std::vector<std::vector<uint64_t>> per_segment_;
};

// Writes v as 4 little-endian bytes (the trailing lengths of column blobs).
IoResult<void> write_u32_le(ByteSink& sink, uint32_t v);

// Writes the merged blob of one dictionary column. `columns` has one slot per input; an
// input whose old ordinal lies outside its dictionary, a dictionary that cannot be read, or
// an alive-bit list that does not fit the inputs fails with an error.
IoResult<void> merge_dict_column(SerializableColumnIndex index,
                                 std::span<const BytesColumn* const> columns,
                                 const MergeRowOrder& order, ByteSink& sink);

}  // namespace brennox::columnar
