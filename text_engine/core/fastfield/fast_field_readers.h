// FastFieldReaders: a segment's entry into its column store. Resolves field names (with an
// optional JSON path) to column names, checks that the field is fast and finds columns.
// Immutable after opening; copies share the reader and the schema.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::fastfield {

class FastFieldReaders {
 public:
  static common::IoResult<FastFieldReaders> open(const common::FileSlice& fast_file,
                                                 schema::Schema schema);

  // The column name of a field reference: none for an unknown field or a path on a field that
  // is not a JSON object; InvalidArgument "Field {} is not configured as fast field" (the
  // reference quoted) for a field that is not fast.
  error::Result<std::optional<std::string>> resolve_field(std::string_view name) const;
  // The handle of the field's column of `type`, if any.
  error::Result<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(
      std::string_view name, columnar::ColumnType type) const;

  // The field's Str column (its dictionary and term ordinals), if any.
  error::Result<std::optional<columnar::BytesColumn>> str(std::string_view name) const;
  // The field's column of value type T (u64, i64, f64, bool, DateTime or an IPv6 address),
  // if any.
  template <typename T>
  error::Result<std::optional<columnar::Column<T>>> column_opt(std::string_view name) const;
  // The field's column of lowest type code among `allowed` (every type when none), opened as
  // order-keeping u64 codes, with its type.
  error::Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>>
  u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> allowed,
                       std::string_view name) const;

  const columnar::ColumnarReader& columnar() const { return *columnar_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  schema::Schema schema_;
};

}  // namespace brennox::fastfield
