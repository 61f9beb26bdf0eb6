/*
 * Maps column types to names and merge categories, and key bytes back to types. The switches list
 * the enumerators without a default, and the return after each one serves values outside the enum.
 */
#include "text_engine/columnar/columnar/column_type.h"

namespace brennox::columnar {

std::string_view debug_name(ColumnType t) {
  switch (t) {
    case ColumnType::kI64:
      return "I64";
    case ColumnType::kU64:
      return "U64";
    case ColumnType::kF64:
      return "F64";
    case ColumnType::kBytes:
      return "Bytes";
    case ColumnType::kStr:
      return "Str";
    case ColumnType::kBool:
      return "Bool";
    case ColumnType::kIpAddr:
      return "IpAddr";
    case ColumnType::kDateTime:
      return "DateTime";
  }
  return "?";
}

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  // The codes run from 0 to 7 without gaps, so this one bound is enough to make the cast yield a
  // named type. A new type must raise it.
  if (code >= 8) return std::nullopt;
  return static_cast<ColumnType>(code);
}

ColumnTypeCategory category_of(ColumnType t) {
  switch (t) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      return ColumnTypeCategory::kNumerical;
    case ColumnType::kBytes:
      return ColumnTypeCategory::kBytes;
    case ColumnType::kStr:
      return ColumnTypeCategory::kStr;
    case ColumnType::kBool:
      return ColumnTypeCategory::kBool;
    case ColumnType::kIpAddr:
      return ColumnTypeCategory::kIpAddr;
    case ColumnType::kDateTime:
      return ColumnTypeCategory::kDateTime;
  }
  return ColumnTypeCategory::kNumerical;
}

}  // namespace brennox::columnar
