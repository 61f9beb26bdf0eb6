// Opened columns: Column<T> (a column index and the values it points into), BytesColumn (the
// sorted term dictionary of a Str or Bytes column and the column of its term ordinals), and
// the functions that open them from a column blob.
//
// Opened columns are immutable, cheap to copy (shared pointers and the index) and keep the
// blob's bytes alive; any number of threads may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/columnar/column_index/column_index.h"
#include "text_engine/columnar/column_values/column_values.h"
#include "text_engine/columnar/column_values/monotonic_mapping.h"
#include "text_engine/sstable/dictionary.h"

namespace brennox::columnar {

template <typename T>
class Column {
 public:
  // REQUIRES: the index never points past the values (checked by the open functions).
  Column(ColumnIndex index, std::shared_ptr<const ColumnValues<T>> values)
      : index_(std::move(index)), values_(std::move(values)), num_vals_(values_->num_vals()) {}

  const ColumnIndex& index() const { return index_; }
  const ColumnValues<T>& values() const { return *values_; }
  const std::shared_ptr<const ColumnValues<T>>& values_ptr() const { return values_; }
  Cardinality get_cardinality() const { return index_.cardinality(); }
  uint32_t num_vals() const { return num_vals_; }
  T min_value() const { return values_->min_value(); }
  T max_value() const { return values_->max_value(); }

  // The value rows of `row`; empty for a row without values or beyond the column.
  RowRange value_row_ids(uint32_t row) const {
    RowRange r = index_.value_row_ids(row);
    return r.end <= num_vals_ && r.start <= r.end ? r : RowRange{0, 0};
  }
  // The first value of `row`, if any.
  std::optional<T> first(uint32_t row) const {
    if (index_.kind() == ColumnIndex::Kind::kFull) {
      if (row >= num_vals_) return std::nullopt;
      return values_->get_val(row);
    }
    const RowRange r = value_row_ids(row);
    if (r.start == r.end) return std::nullopt;
    return values_->get_val(r.start);
  }
  // Appends the values of `row` in stored order.
  void values_for_doc(uint32_t row, std::vector<T>& out) const {
    const RowRange r = value_row_ids(row);
    for (uint32_t i = r.start; i < r.end; ++i) out.push_back(values_->get_val(i));
  }

 private:
  ColumnIndex index_;
  std::shared_ptr<const ColumnValues<T>> values_;
  uint32_t num_vals_;
};

// A Str or Bytes column. Ordinals are not checked against the dictionary when the column is
// opened, so the term lookups check each ordinal against the term count.
class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const sstable::VoidDictionary> dictionary,
              Column<uint64_t> term_ord_column)
      : dictionary_(std::move(dictionary)), term_ord_column_(std::move(term_ord_column)) {}

  const sstable::VoidDictionary& dictionary() const { return *dictionary_; }
  const std::shared_ptr<const sstable::VoidDictionary>& dictionary_ptr() const {
    return dictionary_;
  }
  const Column<uint64_t>& ords() const { return term_ord_column_; }
  Column<uint64_t> into_ords() && { return std::move(term_ord_column_); }
  uint64_t num_terms() const { return dictionary_->num_terms(); }
  // Appends the term ordinals of `row` in stored order.
  void term_ords(uint32_t row, std::vector<uint64_t>& out) const {
    term_ord_column_.values_for_doc(row, out);
  }
  // Sets `out` to the term of `ord`; false (out untouched) when ord is not below the term
  // count. A damaged dictionary block is an error.
  IoResult<bool> ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const;
  IoResult<bool> ord_to_str(uint64_t ord, std::string& out) const;

 private:
  std::shared_ptr<const sstable::VoidDictionary> dictionary_;
  Column<uint64_t> term_ord_column_;
};

// Opens a numerical, Bool or DateTime blob: [column index][u64 column values][u32 index
// length]. T: u64, i64, f64, bool or DateTime. `format_version` is the file's (1 or 2).
template <typename T>
IoResult<Column<T>> open_column_u64(SharedBytes bytes, uint32_t format_version);
// Opens an IpAddr blob: [column index][128-bit values][u32 index length].
IoResult<Column<Ipv6Addr>> open_column_ip_addr(SharedBytes bytes, uint32_t format_version);
// An IpAddr blob with its values read as their compact codes (which keep the addresses'
// order).
IoResult<Column<uint64_t>> open_column_ip_addr_as_u64(SharedBytes bytes, uint32_t format_version);
// Opens a Str or Bytes blob: [dictionary][term-ordinal column][u32 dictionary length].
IoResult<BytesColumn> open_column_bytes(SharedBytes bytes, uint32_t format_version);

}  // namespace brennox::columnar
