// Column types of the column store (one byte in every column key) and their categories.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brennox::columnar {

enum class ColumnType : uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
  kBytes = 3,
  kStr = 4,
  kBool = 5,
  kIpAddr = 6,
  kDateTime = 7,
};

// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view debug_name(ColumnType t);
// The type of a key's last byte, or none for a code of 8 or more.
std::optional<ColumnType> column_type_from_code(uint8_t code);

// Merge grouping: the three numerical types share one category; the order agrees with the
// type codes.
enum class ColumnTypeCategory : uint8_t {
  kNumerical = 0,
  kBytes = 1,
  kStr = 2,
  kBool = 3,
  kIpAddr = 4,
  kDateTime = 5,
};
ColumnTypeCategory category_of(ColumnType t);

}  // namespace brennox::columnar
