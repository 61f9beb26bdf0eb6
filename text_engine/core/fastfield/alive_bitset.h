// AliveBitSet: the live documents of one segment that has deleted documents, read from the
// segment's deletes body: u32 little-endian max_doc, then ceil(max_doc / 64) little-endian u64
// words in which bit d set means document d is alive. Also the steps that build and write a
// new body when a commit applies deletes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/common/bitset.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"

namespace brennox::fastfield {

// Immutable; copies share the bytes; any number of threads may read it.
class AliveBitSet {
 public:
  // A body shorter than 4 bytes, or whose word part is not a multiple of 8 bytes, is refused
  // as invalid data. The alive count is the population count of all words.
  static common::IoResult<AliveBitSet> open(const common::SharedBytes& body);
  // Over a set already read (its words are counted).
  explicit AliveBitSet(common::ReadOnlyBitSet bits);

  // REQUIRES: doc below 8 times the word bytes (callers ask for documents of the segment).
  bool is_alive(uint32_t doc) const { return (words_[doc >> 3] >> (doc & 7)) & 1; }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint32_t num_alive_docs() const { return num_alive_docs_; }
  const common::ReadOnlyBitSet& bitset() const { return bits_; }

  // Calls f(doc) for every alive document in increasing order, never at or above max_value.
  template <typename F>
  void iter_alive(F&& f) const {
    bits_.for_each(std::forward<F>(f));
  }
  std::vector<uint32_t> alive_docs() const { return bits_.values(); }

 private:
  common::ReadOnlyBitSet bits_;
  const uint8_t* words_;
  uint32_t num_alive_docs_;
};

// Neither: none; one: that one; both: the AND of their words (same max_value and length, a
// broken invariant otherwise).
std::optional<AliveBitSet> intersect_alive_bitset(const std::optional<AliveBitSet>& left,
                                                  const std::optional<AliveBitSet>& right);

// The alive set of a segment after a commit's deletes: a copy of the in-memory set when there
// is one, else the full set of max_doc; the deleted documents cleared; ANDed with the
// segment's current deletes file when it has one.
common::BitSet apply_deletes(const common::BitSet* in_memory, uint32_t max_doc,
                             std::span<const uint32_t> deleted_docs, const AliveBitSet* existing);

// Writes the body of `alive` to `path` through `directory` (which registers and footers it)
// when its deleted count exceeds `recorded_deleted`; returns the new deleted count, or none
// when nothing was written. Write errors are IoError.
error::Result<std::optional<uint32_t>> write_alive_bitset_if_grown(
    const common::BitSet& alive, uint32_t recorded_deleted, const directory::Directory& directory,
    const directory::Path& path);

}  // namespace brennox::fastfield
