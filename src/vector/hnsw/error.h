// HNSWError: the error value of every fallible operation of the graph, its node storage and
// its serialised form, and its conversion into CoreError.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "src/common/error.h"

namespace kovadb::hnsw {

// A failure of the compact binary serialisation used for the graph's metric and parameter
// fields. Shown as its message.
struct SerializationError {
  std::string message;
};

// Thirteen variants; the discriminant (kind) is the variant's index and fits one byte.
class HNSWError {
 public:
  enum class Kind : uint8_t {
    kDimensionMismatch = 0,
    kVectorNotFound = 1,
    kNodeNotFound = 2,
    kInvalidLevel = 3,
    kEmptyIndex = 4,
    kInvalidSearchParams = 5,
    kInvalidVector = 6,
    kInvalidBatchSize = 7,
    kStorage = 8,
    kSerialization = 9,
    kIo = 10,
    kInvalidParams = 11,
    kInternal = 12,
  };

  struct DimensionMismatch {
    uint64_t expected;
    uint64_t actual;
  };
  struct VectorNotFound {
    uint32_t id;
  };
  struct NodeNotFound {
    uint32_t id;
  };
  struct InvalidLevel {
    uint64_t level;
    uint64_t max_levels;
  };
  struct EmptyIndex {};
  struct InvalidSearchParams {
    uint64_t k;
    uint64_t ef;
  };
  struct InvalidVector {};
  struct InvalidBatchSize {
    uint64_t size;
  };
  struct Storage {
    std::string message;
  };
  struct Serialization {
    SerializationError error;
  };
  struct Io {
    IoError error;
  };
  struct InvalidParams {
    std::string message;
  };
  struct Internal {
    std::string message;
  };

  // Alternatives in discriminant order.
  using Payload = std::variant<DimensionMismatch, VectorNotFound, NodeNotFound, InvalidLevel,
                               EmptyIndex, InvalidSearchParams, InvalidVector, InvalidBatchSize,
                               Storage, Serialization, Io, InvalidParams, Internal>;

  HNSWError() : payload_(EmptyIndex{}) {}
  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  HNSWError(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: variant-like

  static HNSWError dimension_mismatch(uint64_t expected, uint64_t actual) {
    return DimensionMismatch{expected, actual};
  }
  static HNSWError vector_not_found(uint32_t id) { return VectorNotFound{id}; }
  static HNSWError empty_index() { return EmptyIndex{}; }
  static HNSWError invalid_search_params(uint64_t k, uint64_t ef) {
    return InvalidSearchParams{k, ef};
  }
  static HNSWError invalid_vector() { return InvalidVector{}; }
  static HNSWError storage(std::string message) { return Storage{std::move(message)}; }
  static HNSWError invalid_params(std::string message) { return InvalidParams{std::move(message)}; }
  // Internal with an owned copy of the message.
  static HNSWError internal(std::string message) { return Internal{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <typename P>
  const P* get_if() const {
    return std::get_if<P>(&payload_);
  }

  // The display form, e.g. "Dimension mismatch: expected 3, got 4".
  std::string message() const;
  // The debug form: the variant name, then the named fields in braces for DimensionMismatch,
  // InvalidLevel and InvalidSearchParams, or the single payload in parentheses.
  std::string debug_string() const;

  // The cause: the wrapped serialisation error or I/O error, else nullptr.
  const SerializationError* serialization_cause() const;
  const IoError* io_cause() const;
  bool has_cause() const { return serialization_cause() != nullptr || io_cause() != nullptr; }

  // Wraps the whole error: the CoreError's message is this error's message and the error is
  // retrievable with CoreError::source<HNSWError>(); its cause follows from there.
  CoreError to_core_error() const { return CoreError::wrapping(*this, message()); }
  operator CoreError() const { return to_core_error(); }  // NOLINT: lets KOVA_TRY convert

 private:
  Payload payload_;
};

}  // namespace kovadb::hnsw
