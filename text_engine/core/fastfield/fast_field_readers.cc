/*
 * Turns a field reference into a column name by way of the schema, then looks that name up in the
 * column store. The typed lookups (str and column_opt) go through dynamic_column_handle, which
 * picks the column of one exact type, while u64_lenient_for_type walks the columns of the name
 * itself. A missing field or column comes back as an empty optional; a field that is not fast, or
 * a failed read, comes back as an error. Columns are opened only after a handle has been chosen.
 */
#include "text_engine/core/fastfield/fast_field_readers.h"

#include <algorithm>
#include <type_traits>

#include "text_engine/common/date_time.h"
#include "text_engine/common/debug.h"
#include "text_engine/common/json_path.h"
#include "text_engine/core/core/json_utils.h"

namespace brennox::fastfield {

common::IoResult<FastFieldReaders> FastFieldReaders::open(const common::FileSlice& fast_file,
                                                          schema::Schema schema) {
  KOVA_ASSIGN_OR_RETURN(columnar::ColumnarReader reader, columnar::ColumnarReader::open(fast_file));
  // The reader is moved behind a shared pointer to const, so copies of FastFieldReaders share one
  // reader.
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(reader)),
                          std::move(schema));
}

error::Result<std::optional<std::string>> FastFieldReaders::resolve_field(
    std::string_view name) const {
  auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const schema::FieldEntry& entry = schema_.get_field_entry(found->first);
  std::string_view path = found->second;
  const auto* json = entry.field_type().json_object_options();
  // This test comes before the is_fast test, so a path on a plain field gives none even when that
  // field is not fast.
  if (json == nullptr && !path.empty()) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(
        "Field " + common::debug_str(name) + " is not configured as fast field"));
  }
  // A bare name needs no path encoding, and a JSON field named alone resolves to its own name.
  // Past this point the path is not empty, so the earlier test guarantees that json is not null.
  if (path.empty()) return std::optional<std::string>(entry.name());
  common::JsonPathWriter writer;
  writer.push(entry.name());
  // Dot expansion is switched on after the field name has been pushed, so it is meant for the path
  // segments and not for the name.
  writer.set_expand_dots(json->expand_dots_enabled);
  for (const std::string& segment : core::json_utils::split_json_path(path)) writer.push(segment);
  return std::optional<std::string>(writer.as_str());
}

error::Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, columnar::ColumnType type) const {
  using Out = std::optional<columnar::DynamicColumnHandle>;
  KOVA_ASSIGN_OR_RETURN(std::optional<std::string> column, resolve_field(name));
  if (!column) return Out();
  KOVA_ASSIGN_OR_RETURN(auto handles, columnar_->read_columns(*column));
  // One name can have several columns of different types, as when a JSON path holds both numbers
  // and texts, so the type decides which handle is returned.
  for (auto& h : handles) {
    if (h.column_type() == type) return Out(std::move(h));
  }
  return Out();
}

namespace {

// Maps a value type to its column type at compile time. A new value type needs a branch here and
// an explicit instantiation below.
template <typename T>
constexpr columnar::ColumnType column_type_of() {
  using columnar::ColumnType;
  if constexpr (std::is_same_v<T, uint64_t>) return ColumnType::kU64;
  if constexpr (std::is_same_v<T, int64_t>) return ColumnType::kI64;
  if constexpr (std::is_same_v<T, double>) return ColumnType::kF64;
  if constexpr (std::is_same_v<T, bool>) return ColumnType::kBool;
  if constexpr (std::is_same_v<T, common::DateTime>) return ColumnType::kDateTime;
  if constexpr (std::is_same_v<T, columnar::Ipv6Addr>) return ColumnType::kIpAddr;
}

}  // namespace

error::Result<std::optional<columnar::BytesColumn>> FastFieldReaders::str(
    std::string_view name) const {
  using Out = std::optional<columnar::BytesColumn>;
  KOVA_ASSIGN_OR_RETURN(auto handle, dynamic_column_handle(name, columnar::ColumnType::kStr));
  if (!handle) return Out();
  KOVA_ASSIGN_OR_RETURN(columnar::DynamicColumn column, handle->open());
  // A StrColumn wraps a BytesColumn, and the inner column is what callers get. A Bytes column is
  // not found this way, because the handle was asked for as kStr.
  if (const auto* s = column.get_if<columnar::StrColumn>()) return Out(s->column);
  return Out();
}

template <typename T>
error::Result<std::optional<columnar::Column<T>>> FastFieldReaders::column_opt(
    std::string_view name) const {
  using Out = std::optional<columnar::Column<T>>;
  KOVA_ASSIGN_OR_RETURN(auto handle, dynamic_column_handle(name, column_type_of<T>()));
  if (!handle) return Out();
  KOVA_ASSIGN_OR_RETURN(columnar::DynamicColumn column, handle->open());
  if (const auto* c = column.get_if<columnar::Column<T>>()) return Out(*c);
  return Out();
}

// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations.
template error::Result<std::optional<columnar::Column<uint64_t>>>
    FastFieldReaders::column_opt<uint64_t>(std::string_view) const;
template error::Result<std::optional<columnar::Column<int64_t>>>
    FastFieldReaders::column_opt<int64_t>(std::string_view) const;
template error::Result<std::optional<columnar::Column<double>>>
    FastFieldReaders::column_opt<double>(std::string_view) const;
template error::Result<std::optional<columnar::Column<bool>>> FastFieldReaders::column_opt<bool>(
    std::string_view) const;
template error::Result<std::optional<columnar::Column<common::DateTime>>>
    FastFieldReaders::column_opt<common::DateTime>(std::string_view) const;
template error::Result<std::optional<columnar::Column<columnar::Ipv6Addr>>>
    FastFieldReaders::column_opt<columnar::Ipv6Addr>(std::string_view) const;

error::Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> allowed,
                                       std::string_view name) const {
  using Out = std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>;
  KOVA_ASSIGN_OR_RETURN(std::optional<std::string> column, resolve_field(name));
  if (!column) return Out();
  KOVA_ASSIGN_OR_RETURN(auto handles, columnar_->read_columns(*column));
  // The first column that passes the filter and opens wins, so the order given by read_columns
  // decides. An absent filter admits every type, whereas a present but empty one admits none.
  for (const columnar::DynamicColumnHandle& h : handles) {
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type()) == allowed->end()) {
      continue;
    }
    // A column without a u64 form is passed over and the search goes on, but a read error ends it
    // at once.
    KOVA_ASSIGN_OR_RETURN(auto codes, h.open_u64_lenient());
    if (codes) return Out(std::pair{std::move(*codes), h.column_type()});
  }
  return Out();
}

}  // namespace brennox::fastfield
