// The column index of a merged column, derived from the column index of every input and the
// merge order. The row ids and start offsets are lazy views over the inputs, recomputed on
// every pass; nothing proportional to the row count is allocated.
#pragma once

#include <cstdint>
#include <span>

#include "text_engine/columnar/column_index/column_index.h"
#include "text_engine/columnar/columnar/merge_row_order.h"

namespace brennox::columnar {

inline constexpr const char* kNoMultivaluedWhenStacking =
    "No multivalued index is allowed when stacking column index";

// The cardinality of the merged column: the largest input cardinality for a stacked merge;
// for a shuffled merge, per input with deletes, the largest count of values among its alive
// rows (scanned until it reaches the input's own cardinality), so deletes can lower it.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);

// The index description to write. It borrows `indexes` and `order`, which must outlive it.
// One index per input and old addresses naming existing inputs are required (an
// invalid-input error otherwise).
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> indexes,
                                                     const MergeRowOrder& order);

// The number of values of `row` in an input index (0 when the start offsets decrease).
inline uint32_t num_values_of_row(const ColumnIndex& index, uint32_t row) {
  const RowRange r = index.value_row_ids(row);
  return r.end > r.start ? r.end - r.start : 0;
}

}  // namespace brennox::columnar
