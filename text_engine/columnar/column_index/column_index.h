// The opened column index of a column: which rows have values and which value rows belong to
// each row. Full columns map row d to value row d; optional columns map a row of the set to its
// rank in it; multi-valued columns give each row a run of consecutive value rows through a
// column of start offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "text_engine/columnar/column_index/column_index_writer.h"
#include "text_engine/columnar/column_index/optional_index.h"
#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

// The value rows of multi-valued columns. V2 (every writer) keeps the set of rows with at least
// one value and one start offset per row of that set plus the total; V1 (read only, from
// format-version-1 files) keeps one start offset per row plus the total.
class MultivaluedIndex {
 public:
  enum class Version : uint8_t { kV1 = 1, kV2 = 2 };

  static MultivaluedIndex v1(std::shared_ptr<const ColumnValues<uint32_t>> start_index_column) {
    return MultivaluedIndex(Version::kV1, OptionalIndex(), std::move(start_index_column));
  }
  static MultivaluedIndex v2(OptionalIndex optional_index,
                             std::shared_ptr<const ColumnValues<uint32_t>> start_index_column) {
    return MultivaluedIndex(Version::kV2, std::move(optional_index), std::move(start_index_column));
  }

  Version version() const { return version_; }
  // V2 only.
  const OptionalIndex& optional_index() const { return optional_index_; }
  const ColumnValues<uint32_t>& start_index_column() const { return *start_index_column_; }
  const std::shared_ptr<const ColumnValues<uint32_t>>& start_index_column_ptr() const {
    return start_index_column_;
  }

 private:
  MultivaluedIndex(Version v, OptionalIndex optional,
                   std::shared_ptr<const ColumnValues<uint32_t>> starts)
      : version_(v), optional_index_(std::move(optional)), start_index_column_(std::move(starts)) {}

  Version version_;
  OptionalIndex optional_index_;
  std::shared_ptr<const ColumnValues<uint32_t>> start_index_column_;
};

// Immutable; copies share the bytes, and any number of threads may query one index.
class ColumnIndex {
 public:
  enum class Kind : uint8_t { kEmpty, kFull, kOptional, kMultivalued };

  // No row has a value (built by a merge for a segment without the column).
  static ColumnIndex empty(uint32_t num_docs) {
    ColumnIndex c(Kind::kEmpty);
    c.num_docs_ = num_docs;
    return c;
  }
  static ColumnIndex full() { return ColumnIndex(Kind::kFull); }
  static ColumnIndex optional(OptionalIndex index) {
    ColumnIndex c(Kind::kOptional);
    c.optional_ = std::move(index);
    return c;
  }
  static ColumnIndex multivalued(MultivaluedIndex index) {
    ColumnIndex c(Kind::kMultivalued);
    c.multivalued_ = std::move(index);
    return c;
  }

  Kind kind() const { return kind_; }
  // REQUIRES: the matching kind.
  uint32_t empty_num_docs() const { return num_docs_; }
  const OptionalIndex& optional_index() const { return optional_; }
  const MultivaluedIndex& multivalued_index() const { return *multivalued_; }

  // Empty reports Full without documents and Optional otherwise.
  Cardinality cardinality() const;

  RowRange value_row_ids(uint32_t doc) const;
  bool has_value(uint32_t doc) const;
  // REQUIRES: docs.start <= docs.end.
  RowRange docid_range_to_rowids(RowRange docs) const;
  // Replaces ascending value rows, all of rows from `doc_start` on, by the ascending distinct
  // rows owning them. Allocates nothing.
  void select_batch_in_place(uint32_t doc_start, std::vector<uint32_t>& row_ids) const;

 private:
  explicit ColumnIndex(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint32_t num_docs_ = 0;
  OptionalIndex optional_;
  std::optional<MultivaluedIndex> multivalued_;
};

// Opens the bytes of a column index written by serialize_column_index; `format_version` is the
// column-store file's (1 reads the old multi-valued form). Damaged bytes are an invalid-data
// error; what opens is safe to query.
IoResult<ColumnIndex> open_column_index(SharedBytes bytes, uint32_t format_version);

}  // namespace brennox::columnar
