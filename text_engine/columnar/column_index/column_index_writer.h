// Writing a column index: the cardinality byte, then for optional columns the set of rows with
// a value, and for multi-valued columns that set followed by the start offsets of each row's
// values and the u32 length of the set. The writer streams its inputs: it holds one block of
// in-block ids and the list of block records, never the whole set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "text_engine/columnar/column_values/column_stats.h"
#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

enum class Cardinality : uint8_t {
  kFull = 0,
  kOptional = 1,
  kMultivalued = 2,
};

// The rows (strictly increasing, below num_rows) that have a value.
struct SerializableOptionalIndex {
  std::unique_ptr<const Iterable<uint32_t>> non_null_row_ids;
  uint32_t num_rows = 0;
};

// `start_offsets` holds, for the k-th row of `doc_ids_with_values`, the value row of its first
// value, then one final entry with the total number of values; the entries increase strictly.
struct SerializableMultivalueIndex {
  SerializableOptionalIndex doc_ids_with_values;
  std::unique_ptr<const Iterable<uint32_t>> start_offsets;
};

// What a column writer hands to serialize_column_index. The iterables may borrow the writer's
// buffers; the index is consumed by the call.
struct SerializableColumnIndex {
  struct Full {};
  std::variant<Full, SerializableOptionalIndex, SerializableMultivalueIndex> index;
  // Set by row views over stored indexes (a merge) that met rows out of order or past their
  // input and ended early: serialize_column_index then fails with invalid data.
  std::shared_ptr<const bool> source_damaged;

  static SerializableColumnIndex full() { return {Full{}, nullptr}; }
  static SerializableColumnIndex optional(std::unique_ptr<const Iterable<uint32_t>> rows,
                                          uint32_t num_rows) {
    return {SerializableOptionalIndex{std::move(rows), num_rows}, nullptr};
  }
  static SerializableColumnIndex multivalued(SerializableMultivalueIndex index) {
    return {std::move(index), nullptr};
  }

  Cardinality cardinality() const { return static_cast<Cardinality>(index.index()); }
};

// The writer's record of one non-empty block.
struct SerializedBlockMeta {
  uint16_t block_id = 0;
  uint32_t num_non_null_rows = 0;  // 1 to 65536
};

// Writes the index and returns its length in bytes, cardinality byte included, or the sink's
// first error. A row set touching all 65536 blocks cannot be stored (the block count has 16
// bits) and is an invalid-input error; rows read from a damaged source are invalid data.
IoResult<uint32_t> serialize_column_index(SerializableColumnIndex column_index, ByteSink& output);

// Writes one optional index (num_rows, block bodies, block records, block count).
IoResult<void> serialize_optional_index(const Iterable<uint32_t>& non_null_row_ids,
                                        uint32_t num_rows, ByteSink& output);

// Writes one block body: sparse below 5120 ids, dense from 5120 on. REQUIRES: the ids ascend.
IoResult<void> serialize_optional_index_block(std::span<const uint16_t> in_block_ids,
                                              ByteSink& output);

inline constexpr const char* kEmptyBlockMeta = "assertion failed: self.num_non_null_rows > 0";
inline constexpr const char* kRowIdsNotIncreasing =
    "row ids of an optional index must increase strictly and stay below num_rows";
inline constexpr const char* kDamagedSourceRows =
    "the rows of a column index to merge do not increase or run past their segment";
inline constexpr const char* kTooManyBlocks =
    "An optional index cannot hold values in all 65536 blocks";

}  // namespace brennox::columnar
