// The error values of aggregations. The engine has no aggregations; these exist because the
// engine's error type carries one and prints it.
#pragma once

#include <cstdint>
#include <string>

#include "text_engine/common/byte_count.h"

namespace brennox::error {

// Why a date-histogram interval text could not be read. Each kind carries that text.
class DateHistogramParseError {
 public:
  enum class Kind : uint8_t {
    kUnitNotRecognized = 0,
    kNumberMissing = 1,
    kUnitMissing = 2,
    kInvalidOffset = 3,
    kOutOfBounds = 4,
  };

  DateHistogramParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "passed value is out of bounds: \"10y\"".
  std::string display() const;
  // OutOfBounds("10y").
  std::string debug_string() const;

  bool operator==(const DateHistogramParseError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

class AggregationError {
 public:
  enum class Kind : uint8_t {
    kInternalError = 0,
    kInvalidRequest = 1,
    kDateHistogramParseError = 2,
    kMemoryExceeded = 3,
    kBucketLimitExceeded = 4,
  };

  static AggregationError internal_error(std::string text);
  static AggregationError invalid_request(std::string text);
  static AggregationError date_histogram_parse_error(DateHistogramParseError error);
  static AggregationError memory_exceeded(common::ByteCount limit, common::ByteCount current);
  static AggregationError bucket_limit_exceeded(uint32_t limit, uint32_t current);

  Kind kind() const { return kind_; }
  // The text of kInternalError and kInvalidRequest.
  const std::string& text() const { return text_; }
  // The inner error of kDateHistogramParseError, else nullptr.
  const DateHistogramParseError* date_histogram_error() const {
    return kind_ == Kind::kDateHistogramParseError ? &date_histogram_ : nullptr;
  }
  // The limit and current values of kMemoryExceeded (bytes) and kBucketLimitExceeded.
  uint64_t limit() const { return limit_; }
  uint64_t current() const { return current_; }

  std::string display() const;
  std::string debug_string() const;
  // The error this one wraps: the date-histogram error for that kind, else nullptr.
  const DateHistogramParseError* source() const { return date_histogram_error(); }

  bool operator==(const AggregationError&) const = default;

 private:
  explicit AggregationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  DateHistogramParseError date_histogram_{DateHistogramParseError::Kind::kUnitNotRecognized, {}};
  uint64_t limit_ = 0;
  uint64_t current_ = 0;
};

}  // namespace brennox::error
