// The error values of the query engine and the fixed texts it reports.
#pragma once

#include <cstdint>
#include <string>

#include "src/common/result.h"

namespace brennox::query {

// Interim error value until the engine's error type is in place.
struct BrennoxError {
  enum class Kind : uint8_t { kInvalidArgument, kSchemaError, kIoError };
  Kind kind;
  std::string message;

  static BrennoxError invalid_argument(std::string msg) {
    return {Kind::kInvalidArgument, std::move(msg)};
  }
};

template <typename T>
using Result = kovadb::Result<T, BrennoxError>;

// "Document #({}) does not match": an explanation asked for a document outside the result.
BrennoxError does_not_match(uint32_t doc);
// A document address whose segment ordinal names no segment of the searcher.
BrennoxError no_such_segment(uint32_t segment_ord, size_t num_segments);

}  // namespace brennox::query
