// The error of reading a stored document, and the value types that a stored value's type code
// announces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "text_engine/common/io.h"
#include "text_engine/core/error/directory_error.h"

namespace brennox::error {

// Declaration order, which differs from the order of the stored type codes.
enum class ValueType : uint8_t {
  kNull,
  kString,
  kU64,
  kI64,
  kF64,
  kDateTime,
  kFacet,
  kBytes,
  kIpAddr,
  kBool,
  kPreTokStr,
  kArray,
  kObject,
  kJSONObject,
};

// "Null", "String", ..., "JSONObject".
std::string_view debug_name(ValueType type);

namespace kinds {

// The visitor given does not accept a value of this type.
struct UnsupportedType {
  ValueType type;
};
struct TypeMismatch {
  ValueType expected;
  ValueType actual;
};
struct CorruptedValue {
  SharedIoError io_error;
};
struct Custom {
  std::string message;
};
struct UnsupportedVersion {
  uint32_t found;
  uint32_t max_supported;
};

}  // namespace kinds

class DeserializeError
    : public ErrorEnum<kinds::UnsupportedType, kinds::TypeMismatch, kinds::CorruptedValue,
                       kinds::Custom, kinds::UnsupportedVersion> {
 public:
  using UnsupportedType = kinds::UnsupportedType;
  using TypeMismatch = kinds::TypeMismatch;
  using CorruptedValue = kinds::CorruptedValue;
  using Custom = kinds::Custom;
  using UnsupportedVersion = kinds::UnsupportedVersion;
  using ErrorEnum::ErrorEnum;

  // An I/O error while reading a value: CorruptedValue.
  DeserializeError(common::IoError e)  // NOLINT: implicit, so that KOVA_TRY converts it
      : ErrorEnum(CorruptedValue{share_io_error(std::move(e))}) {}

  std::string display() const;
  // UnsupportedType(Null), TypeMismatch { expected: U64, actual: String }, Custom("x"), ...
  std::string debug_string() const;
};

}  // namespace brennox::error
