// BrennoxError: the error value of every public operation of the text engine, with a fixed
// display text per kind, a debug form and the inner error it wraps (its cause). Also
// DataCorruption, the description of a damaged file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/common/result.h"
#include "text_engine/common/io.h"
#include "text_engine/core/error/aggregation_error.h"
#include "text_engine/core/error/deserialize_error.h"
#include "text_engine/core/error/directory_error.h"

namespace brennox::error {

// A damaged file (or damage not tied to one file) and what is wrong with it.
struct DataCorruption {
  std::optional<std::filesystem::path> filepath;
  std::string description;

  static DataCorruption for_file(std::filesystem::path filepath, std::string description) {
    return DataCorruption{std::move(filepath), std::move(description)};
  }
  static DataCorruption comment_only(std::string description) {
    return DataCorruption{std::nullopt, std::move(description)};
  }

  // "Data corruption (in file `\"a.json\"`): <description>." (no file part without a path).
  std::string debug_string() const;
};

// The kinds of BrennoxError; the values are the tags.
enum class ErrorKind : uint8_t {
  kAggregationError = 0,
  kOpenDirectoryError = 1,
  kOpenReadError = 2,
  kOpenWriteError = 3,
  kIndexAlreadyExists = 4,
  kLockFailure = 5,
  kIoError = 6,
  kDataCorruption = 7,
  kPoisoned = 8,
  kFieldNotFound = 9,
  kInvalidArgument = 10,
  kErrorInThread = 11,
  kIndexBuilderMissingArgument = 12,
  kSchemaError = 13,
  kSystemError = 14,
  kIncompatibleIndex = 15,
  kInternalError = 16,
  kDeserializeError = 17,
};

// The payload of kLockFailure.
struct LockFailure {
  LockError error;
  std::optional<std::string> message;
};

// A view of the error that a BrennoxError wraps. It borrows from that error and lives no
// longer than it.
class ErrorSource {
 public:
  using Ref = std::variant<const OpenDirectoryError*, const OpenReadError*, const OpenWriteError*,
                           const DateHistogramParseError*>;
  explicit ErrorSource(Ref ref) : ref_(ref) {}

  // The wrapped error when it is a T, else nullptr.
  template <typename T>
  const T* get_if() const {
    const T* const* p = std::get_if<const T*>(&ref_);
    return p ? *p : nullptr;
  }
  std::string display() const;
  std::string debug_string() const;

 private:
  Ref ref_;
};

class BrennoxError {
 public:
  // An empty InternalError; exists so that results without a value can hold an error.
  BrennoxError() : v_(std::in_place_index<16>) {}

  // The conversions that pass a lower layer's error up.
  BrennoxError(common::IoError e)  // NOLINT: implicit, so that KOVA_TRY converts it
      : v_(std::in_place_index<6>, share_io_error(std::move(e))) {}
  BrennoxError(OpenReadError e) : v_(std::in_place_index<2>, std::move(e)) {}       // NOLINT
  BrennoxError(OpenWriteError e) : v_(std::in_place_index<3>, std::move(e)) {}      // NOLINT
  BrennoxError(OpenDirectoryError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  // A lock failure without a message.
  BrennoxError(LockError e)  // NOLINT: implicit
      : v_(std::in_place_index<5>, LockFailure{std::move(e), std::nullopt}) {}

  static BrennoxError aggregation_error(AggregationError e) {
    return BrennoxError(std::in_place_index<0>, std::move(e));
  }
  static BrennoxError index_already_exists() { return BrennoxError(std::in_place_index<4>); }
  static BrennoxError lock_failure(LockError e, std::optional<std::string> message) {
    return BrennoxError(std::in_place_index<5>, LockFailure{std::move(e), std::move(message)});
  }
  static BrennoxError io_error(SharedIoError e) {
    return BrennoxError(std::in_place_index<6>, std::move(e));
  }
  static BrennoxError data_corruption(DataCorruption e) {
    return BrennoxError(std::in_place_index<7>, std::move(e));
  }
  static BrennoxError poisoned() { return BrennoxError(std::in_place_index<8>); }
  static BrennoxError field_not_found(std::string name) {
    return BrennoxError(std::in_place_index<9>, std::move(name));
  }
  static BrennoxError invalid_argument(std::string text) {
    return BrennoxError(std::in_place_index<10>, std::move(text));
  }
  static BrennoxError error_in_thread(std::string text) {
    return BrennoxError(std::in_place_index<11>, std::move(text));
  }
  static BrennoxError index_builder_missing_argument(std::string_view name) {
    return BrennoxError(std::in_place_index<12>, std::string(name));
  }
  static BrennoxError schema_error(std::string text) {
    return BrennoxError(std::in_place_index<13>, std::move(text));
  }
  static BrennoxError system_error(std::string text) {
    return BrennoxError(std::in_place_index<14>, std::move(text));
  }
  static BrennoxError incompatible_index(Incompatibility e) {
    return BrennoxError(std::in_place_index<15>, std::move(e));
  }
  static BrennoxError internal_error(std::string text) {
    return BrennoxError(std::in_place_index<16>, std::move(text));
  }
  static BrennoxError deserialize_error(DeserializeError e) {
    return BrennoxError(std::in_place_index<17>, std::move(e));
  }

  ErrorKind kind() const { return static_cast<ErrorKind>(v_.index()); }

  // The payload of kind K, or nullptr for another kind. The payload types: AggregationError,
  // OpenDirectoryError, OpenReadError, OpenWriteError, std::monostate, LockFailure,
  // SharedIoError, DataCorruption, std::monostate, then std::string for the kinds 9 to 14,
  // Incompatibility, std::string, DeserializeError.
  template <ErrorKind K>
  const auto* get_if() const {
    return std::get_if<static_cast<size_t>(K)>(&v_);
  }

  std::string display() const;
  // The kind's name, followed by the debug forms of its payload in parentheses.
  std::string debug_string() const;
  // The wrapped error: the directory error of kinds 1 to 3, the date-histogram error of an
  // aggregation error of that kind; none otherwise.
  std::optional<ErrorSource> source() const;

 private:
  template <size_t I, typename... Args>
  explicit BrennoxError(std::in_place_index_t<I> i, Args&&... args)
      : v_(i, std::forward<Args>(args)...) {}

  std::variant<AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, std::monostate,
               LockFailure, SharedIoError, DataCorruption, std::monostate, std::string, std::string,
               std::string, std::string, std::string, std::string, Incompatibility, std::string,
               DeserializeError>
      v_;
};

template <typename T>
using Result = kovadb::Result<T, BrennoxError>;

}  // namespace brennox::error
