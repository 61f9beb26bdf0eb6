#include "text_engine/core/fastfield/fast_field_readers.h"

#include "text_engine/common/debug.h"
#include "text_engine/common/types.h"
#include "text_engine/core/core/json_utils.h"

namespace brennox::fastfield {

common::IoResult<FastFieldReaders> FastFieldReaders::open(const common::FileSlice& fast_file,
                                                          schema::Schema schema) {
  KOVA_ASSIGN_OR_RETURN(columnar::ColumnarReader reader, columnar::ColumnarReader::open(fast_file));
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
  if (json == nullptr && !path.empty()) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(
        "Field " + common::debug_str(name) + " is not configured as fast field"));
  }
  if (path.empty()) return std::optional<std::string>(entry.name());
  common::JsonPathWriter writer;
  writer.push(entry.name());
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
  for (auto& h : handles) {
    if (h.column_type() == type) return Out(std::move(h));
  }
  return Out();
}

}  // namespace brennox::fastfield
