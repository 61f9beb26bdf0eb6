// The merge orders of a column-store merge: which old row (segment ordinal, row id) becomes
// which new row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "text_engine/common/bitset.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/common/io.h"

namespace brennox::columnar {

class ColumnarReader;

// (segment ordinal, row id): the same struct as the document address.
using RowAddr = common::DocAddress;

// Cumulated row counts of the inputs: entry i is the sum of rows of inputs 0..i.
class StackMergeOrder {
 public:
  static StackMergeOrder stack(std::span<const ColumnarReader* const> readers);
  // From the row count of each input.
  static StackMergeOrder from_num_rows(std::span<const uint32_t> num_rows_per_input);
  uint32_t num_rows() const { return cumulated_.empty() ? 0 : cumulated_.back(); }
  size_t num_inputs() const { return cumulated_.size(); }
  uint32_t row_offset(size_t input) const { return input == 0 ? 0 : cumulated_.at(input - 1); }
  std::pair<uint32_t, uint32_t> row_range(size_t input) const {
    return {row_offset(input), cumulated_.at(input)};
  }

 private:
  std::vector<uint32_t> cumulated_;
};

struct ShuffleMergeOrder {
  // The old address of every new row, in new row order.
  std::vector<RowAddr> new_row_id_to_old_row_id;
  // Per input: its alive bits, when it has deletes.
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  uint32_t num_rows() const { return static_cast<uint32_t>(new_row_id_to_old_row_id.size()); }
};

struct MergeRowOrder {
  std::variant<StackMergeOrder, ShuffleMergeOrder> order;
  uint32_t num_rows() const {
    return std::visit([](const auto& o) { return o.num_rows(); }, order);
  }
  bool is_stack() const { return std::holds_alternative<StackMergeOrder>(order); }
  const StackMergeOrder* stack() const { return std::get_if<StackMergeOrder>(&order); }
  const ShuffleMergeOrder* shuffled() const { return std::get_if<ShuffleMergeOrder>(&order); }
};

// Calls stop(row) for the set rows of `bits` in increasing order until it returns true;
// returns whether it did.
template <typename F>
bool any_set_row(const common::ReadOnlyBitSet& bits, F&& stop) {
  const uint32_t max = bits.max_value();
  for (uint32_t i = 0; i < bits.num_buckets(); ++i) {
    common::TinySet w = bits.tinyset(i);
    while (std::optional<uint32_t> b = w.pop_lowest()) {
      const uint64_t row = uint64_t{i} * 64 + *b;
      if (row >= max) return false;
      if (stop(static_cast<uint32_t>(row))) return true;
    }
  }
  return false;
}

// Checks that the order fits inputs of these row counts: one cumulated count or one alive-bit
// list entry per input, and every old address inside its input. A mismatch is an invalid-input
// error.
common::IoResult<void> check_merge_row_order(const MergeRowOrder& order,
                                             std::span<const uint32_t> num_rows_per_input);

}  // namespace brennox::columnar
