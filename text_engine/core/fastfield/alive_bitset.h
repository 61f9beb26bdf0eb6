// AliveBitSet: the live documents of one segment that has deleted documents, read from the
// segment's deletes body (a serialised bit set in which bit d set means document d is alive).
#pragma once

#include <cstdint>

#include "text_engine/common/bitset.h"

namespace brennox::fastfield {

class AliveBitSet {
 public:
  explicit AliveBitSet(common::ReadOnlyBitSet bits)
      : bits_(std::move(bits)), num_alive_docs_(static_cast<uint32_t>(bits_.num_set_bits())) {}

  // REQUIRES: doc below the segment's max_doc.
  bool is_alive(uint32_t doc) const { return bits_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint32_t num_alive_docs() const { return num_alive_docs_; }
  const common::ReadOnlyBitSet& bitset() const { return bits_; }

 private:
  common::ReadOnlyBitSet bits_;
  uint32_t num_alive_docs_;
};

}  // namespace brennox::fastfield
