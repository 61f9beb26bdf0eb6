// Merging the column stores of several segments into one: the merge orders (which old row
// becomes which new row) and the driver that groups columns by name and type category.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "text_engine/columnar/columnar/column_type.h"
#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/common/bitset.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/common/io.h"

namespace brennox::columnar {

// (segment ordinal, row id): the same struct as the document address.
using RowAddr = common::DocAddress;

// Cumulated row counts of the inputs: entry i is the sum of rows of inputs 0..i.
class StackMergeOrder {
 public:
  static StackMergeOrder stack(std::span<const ColumnarReader* const> readers);
  uint32_t num_rows() const { return cumulated_.empty() ? 0 : cumulated_.back(); }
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
};

// What the merger knows of its documents, in column-store terms: the new-to-old addresses of
// the alive documents, each input's alive bits (when it has deletes) and whether any input
// has deletes.
struct MergeDocMapping {
  std::vector<RowAddr> new_to_old;
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  bool has_deletes = false;
};

// Stack when no input has deletes (every row of every input, in order), else the shuffled
// order over the mapping's addresses and alive bits.
MergeRowOrder build_merge_row_order(std::span<const ColumnarReader* const> readers,
                                    MergeDocMapping mapping);

// Writes the merged column store into `sink` and flushes it. The required columns (name,
// type) are written even when no input holds them; two required types of one name and
// category conflict.
common::IoResult<void> merge_column_stores(
    std::span<const ColumnarReader* const> readers,
    std::span<const std::pair<std::string, ColumnType>> required_columns, MergeRowOrder order,
    common::ByteSink& sink);

namespace merge {
// Merges one group of columns into the column being written. The column codecs are not part
// of this build yet: any group reaching here fails with "unsupported column type".
common::IoResult<void> merge_column(ColumnType merged_type,
                                    std::span<const uint32_t> num_rows_per_input,
                                    std::vector<std::optional<DynamicColumnHandle>> columns,
                                    const MergeRowOrder& order, common::ByteSink& column_sink);
}  // namespace merge

}  // namespace brennox::columnar
