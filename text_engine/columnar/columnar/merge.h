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
#include "text_engine/columnar/columnar/merge_row_order.h"
#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/common/io.h"

namespace brennox::columnar {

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
// Writes one merged column of type `merged_type` into the column being written: the merged
// column index, then the values (numbers, booleans and dates as their u64 codes, IP addresses
// in the compact space, Str and Bytes through the merged dictionary). `columns` has one slot
// per input, numerical columns already brought to the merged type.
common::IoResult<void> merge_column(ColumnType merged_type,
                                    std::span<const uint32_t> num_rows_per_input,
                                    std::vector<std::optional<DynamicColumn>> columns,
                                    const MergeRowOrder& order, common::ByteSink& column_sink);

// The merged type of a group of columns of the Numerical category, from the minimum and
// maximum of each column.
NumericalType merged_numerical_type(std::span<const std::optional<DynamicColumn>> columns);

// Whether an opened column of input `input` holds a value in a row the merge keeps.
bool column_survives_merge(const DynamicColumn& column, size_t input, const MergeRowOrder& order);

// Brings a column to the merged type: a numerical conversion refused by the column's values
// is an invalid-input error with an empty message; another type mismatch is "Cannot coerce
// column of type `{}` to `{}`".
common::IoResult<DynamicColumn> coerce_to_merged_type(DynamicColumn column, ColumnType merged_type);
}  // namespace merge

}  // namespace brennox::columnar
