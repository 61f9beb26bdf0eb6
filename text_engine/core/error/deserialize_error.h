// The error of reading a stored document, and the value types that a stored value's type code
// announces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

class DeserializeError {
 public:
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

  DeserializeError(UnsupportedType v) : v_(v) {}             // NOLINT: implicit
  DeserializeError(TypeMismatch v) : v_(v) {}                // NOLINT: implicit
  DeserializeError(CorruptedValue v) : v_(std::move(v)) {}   // NOLINT: implicit
  DeserializeError(Custom v) : v_(std::move(v)) {}           // NOLINT: implicit
  DeserializeError(UnsupportedVersion v) : v_(v) {}          // NOLINT: implicit
  // An I/O error while reading a value: CorruptedValue.
  DeserializeError(common::IoError e)  // NOLINT: implicit, so that KOVA_TRY converts it
      : v_(CorruptedValue{share_io_error(std::move(e))}) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string display() const;
  // UnsupportedType(Null), TypeMismatch { expected: U64, actual: String }, Custom("x"), ...
  std::string debug_string() const;

 private:
  std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion> v_;
};

}  // namespace brennox::error
