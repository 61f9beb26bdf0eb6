// The state of one column while a segment is indexed (kept inside the column maps of
// ColumnarWriter and updated in place) and the writers that turn a column's operation list
// into its blob when the segment is flushed.
//
// Numerical blob (I64, U64, F64, DateTime): [column index][u64 column values of the internal
// codes][u32 index length]. Bool: the same with the values 0 and 1. IpAddr: [column index]
// [128-bit values blob][u32 index length]. Bytes and Str (dictionary blob): [sorted table of
// the distinct terms, D bytes][column index][u64 values of the term ordinals][u32 index
// length][u32 D].
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "text_engine/columnar/column_index/column_index_writer.h"
#include "text_engine/columnar/columnar/column_operation.h"
#include "text_engine/stacker/arena_hashmap.h"
#include "text_engine/stacker/expull.h"
#include "text_engine/stacker/memory_arena.h"

namespace brennox::columnar {

inline constexpr const char* kInputTypeForbidden =
    "Input type forbidden. This column has been forced to type {}, received {}";
inline constexpr const char* kTypeNotAccepted =
    "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)";
inline constexpr const char* kUnreachable = "internal error: entered unreachable code";

// One column's rows so far and its operation list in the shared arena. A plain value: it is
// copied out of its map, updated and stored back.
struct ColumnWriter {
  uint32_t last_row = 0;
  bool has_last_row = false;
  Cardinality cardinality = Cardinality::kFull;
  stacker::ExpUnrolledLinkedList values;

  uint32_t expected_row() const { return has_last_row ? last_row + 1 : 0; }
  // Appends the operations of one value of `row`. A row below the last one is taken as a
  // further value of the last row.
  template <typename V>
  void record(uint32_t row, const V& value, stacker::MemoryArena& arena) {
    uint8_t buf[5 + column_op::kMaxOpLen + column_op::kEncodeSlack];
    size_t n = 0;
    const uint32_t expected = expected_row();
    if (row >= expected) {
      if (row > expected && cardinality == Cardinality::kFull) {
        cardinality = Cardinality::kOptional;
      }
      last_row = row;
      has_last_row = true;
      n = column_op::put_number(buf, column_op::kStartRow, row);
    } else {
      cardinality = Cardinality::kMultivalued;
    }
    n += ValueCodec<V>::encode(value, buf + n);
    stacker::ExpUnrolledLinkedListWriter(values, arena).extend_from_slice({buf, n});
  }
  // The cardinality over `num_rows` rows: rows after the last recorded one lack values.
  Cardinality get_cardinality(uint32_t num_rows) const {
    if (num_rows > expected_row() && cardinality == Cardinality::kFull) {
      return Cardinality::kOptional;
    }
    return cardinality;
  }
  // Copies the list into `buffer` (emptied first) and decodes it from there.
  template <typename V>
  OperationIterator<V> operation_iterator(const stacker::MemoryArena& arena,
                                          std::vector<uint8_t>& buffer) const {
    buffer.clear();
    values.read_to_end(arena, buffer);
    return OperationIterator<V>(buffer);
  }
};
static_assert(std::is_trivially_copyable_v<ColumnWriter>);

// A numerical column: its rows plus which types its values still fit, or the type a
// declaration forced on it.
struct NumericalColumnWriter {
  ColumnWriter column_writer;
  bool fits_i64 = true;
  bool fits_u64 = true;
  bool forced = false;
  NumericalType forced_type = NumericalType::kI64;

  // The forced type, else I64, U64 or F64, the first the values fit; I64 without values.
  NumericalType numerical_type() const;
  bool is_type_accepted(NumericalType t) const;
  // REQUIRES: is_type_accepted(t) (else AssertionFailure kTypeNotAccepted).
  void force(NumericalType t);
  // REQUIRES: a forced column receives its own type only (else kInputTypeForbidden).
  void record_numerical_value(uint32_t row, NumericalValue value, stacker::MemoryArena& arena) {
    if (forced) {
      if (value.type() != forced_type) [[unlikely]] {
        forbidden_input_type(value.type());
      }
    } else {
      update_compatible_types(value);
    }
    column_writer.record(row, value, arena);
  }

 private:
  [[noreturn]] void forbidden_input_type(NumericalType received) const;
  void update_compatible_types(NumericalValue value);
};
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);

// A Str or Bytes column: its rows, its dictionary and whether each row's values are sorted
// when written.
struct StrOrBytesColumnWriter {
  ColumnWriter column_writer;
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;

  // Finds or adds the term in the column's dictionary and records its id.
  void record_bytes(uint32_t row, std::span<const uint8_t> term,
                    std::vector<stacker::SharedArenaHashMap>& dictionaries,
                    stacker::MemoryArena& arena);
};
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

// Builds the input of a multi-valued column index from row starts and values.
class MultivaluedIndexBuilder {
 public:
  void reset() {
    doc_ids_with_values_.clear();
    start_offsets_.clear();
    total_num_vals_ = 0;
    current_row_ = 0;
    current_row_has_value_ = false;
  }
  void record_row(uint32_t row) {
    current_row_ = row;
    current_row_has_value_ = false;
  }
  void record_value() {
    if (!current_row_has_value_) {
      current_row_has_value_ = true;
      doc_ids_with_values_.push_back(current_row_);
      start_offsets_.push_back(total_num_vals_);
    }
    ++total_num_vals_;
  }
  // Closes the start offsets with the total; the result borrows the builder's arrays.
  SerializableMultivalueIndex finish(uint32_t num_rows);

  std::span<const uint32_t> doc_ids_with_values() const { return doc_ids_with_values_; }
  std::span<const uint32_t> start_offsets() const { return start_offsets_; }

 private:
  std::vector<uint32_t> doc_ids_with_values_;
  std::vector<uint32_t> start_offsets_;
  uint32_t total_num_vals_ = 0;
  uint32_t current_row_ = 0;
  bool current_row_has_value_ = false;
};

// Buffers reused by every column of one serialization.
struct ScratchBuffers {
  std::vector<uint8_t> operations;
  std::vector<uint32_t> optional_rows;
  MultivaluedIndexBuilder multivalued;
  std::vector<uint64_t> u64_values;
  std::vector<u128> u128_values;
};

// Walks one column's operations: row starts feed the column index input of `cardinality`
// (kept in `scratch`), each value goes to `on_value`. Returns the index input.
template <typename V, typename F>
SerializableColumnIndex collect_column(Cardinality cardinality, uint32_t num_rows,
                                       OperationIterator<V> ops, ScratchBuffers& scratch,
                                       F&& on_value) {
  switch (cardinality) {
    case Cardinality::kFull:
      while (auto op = ops.next()) {
        if (!op->is_row_start) on_value(op->value);
      }
      return SerializableColumnIndex::full();
    case Cardinality::kOptional:
      scratch.optional_rows.clear();
      while (auto op = ops.next()) {
        if (op->is_row_start) {
          scratch.optional_rows.push_back(op->row);
        } else {
          on_value(op->value);
        }
      }
      return SerializableColumnIndex::optional(
          std::make_unique<SpanIterable<uint32_t>>(scratch.optional_rows), num_rows);
    case Cardinality::kMultivalued:
      break;
  }
  scratch.multivalued.reset();
  while (auto op = ops.next()) {
    if (op->is_row_start) {
      scratch.multivalued.record_row(op->row);
    } else {
      scratch.multivalued.record_value();
      on_value(op->value);
    }
  }
  return SerializableColumnIndex::multivalued(scratch.multivalued.finish(num_rows));
}

// Writes the numerical blob of a column whose values are brought to `numerical_type`.
IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_rows,
                                          NumericalType numerical_type,
                                          OperationIterator<NumericalValue> ops,
                                          ScratchBuffers& scratch, ByteSink& sink);

IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_rows,
                                     OperationIterator<bool> ops, ScratchBuffers& scratch,
                                     ByteSink& sink);

IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_rows,
                                        OperationIterator<Ipv6Addr> ops, ScratchBuffers& scratch,
                                        ByteSink& sink);

// Writes the sorted table of the dictionary's terms (entries: u16 length, term, u32 id, in
// `arena`) and returns the ordinal of each id, indexed by id.
IoResult<std::vector<uint32_t>> serialize_dictionary(const stacker::SharedArenaHashMap& dictionary,
                                                     const stacker::MemoryArena& arena,
                                                     ByteSink& sink);

// Writes the dictionary blob of a Str or Bytes column.
IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_rows,
                                             bool sort_values_within_row,
                                             const stacker::SharedArenaHashMap& dictionary,
                                             OperationIterator<uint32_t> ops,
                                             ScratchBuffers& scratch,
                                             const stacker::MemoryArena& arena, ByteSink& sink);

}  // namespace brennox::columnar
