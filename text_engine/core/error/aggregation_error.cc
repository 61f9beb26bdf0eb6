/*
 * Builds aggregation errors through one factory per kind and renders them in two forms: display()
 * gives a message for people, debug_string() a structural text with the kind's name and fields.
 * Each factory sets only the members its kind uses and leaves the others at their defaults, so
 * errors built from the same arguments compare equal under the defaulted operator==. A wrapped
 * date-histogram error appears through its debug text in both forms.
 */
#include "text_engine/core/error/aggregation_error.h"

#include <fmt/format.h>

#include "text_engine/common/debug.h"

namespace brennox::error {

using common::ByteCount;
using common::debug_str;

std::string DateHistogramParseError::display() const {
  // Quoted and escaped once for all kinds: the input a"b appears as "a\"b".
  std::string quoted = debug_str(text_);
  switch (kind_) {
    case Kind::kUnitNotRecognized:
      return "Unit not recognized in passed String " + quoted;
    case Kind::kNumberMissing:
      return "Number not found in passed String " + quoted;
    case Kind::kUnitMissing:
      return "Unit not found in passed String " + quoted;
    case Kind::kInvalidOffset:
      return "passed offset is invalid " + quoted;
    // Leaves the switch for the return below, so every path returns a text without a default
    // label, and a compiler can still warn when a new kind is not handled.
    case Kind::kOutOfBounds:
      break;
  }
  return "passed value is out of bounds: " + quoted;
}

std::string DateHistogramParseError::debug_string() const {
  // Starts as the name for kOutOfBounds, whose case therefore only breaks.
  std::string_view name = "OutOfBounds";
  switch (kind_) {
    case Kind::kUnitNotRecognized:
      name = "UnitNotRecognized";
      break;
    case Kind::kNumberMissing:
      name = "NumberMissing";
      break;
    case Kind::kUnitMissing:
      name = "UnitMissing";
      break;
    case Kind::kInvalidOffset:
      name = "InvalidOffset";
      break;
    case Kind::kOutOfBounds:
      break;
  }
  return common::DebugTuple(name).field(debug_str(text_)).finish();
}

AggregationError AggregationError::internal_error(std::string text) {
  AggregationError e(Kind::kInternalError);
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::invalid_request(std::string text) {
  AggregationError e(Kind::kInvalidRequest);
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::date_histogram_parse_error(DateHistogramParseError error) {
  AggregationError e(Kind::kDateHistogramParseError);
  e.date_histogram_ = std::move(error);
  return e;
}

AggregationError AggregationError::memory_exceeded(ByteCount limit, ByteCount current) {
  AggregationError e(Kind::kMemoryExceeded);
  // limit_ and current_ also serve the bucket limit. Here they hold bytes, so the kind has to be
  // checked before they are printed or read.
  e.limit_ = limit.bytes;
  e.current_ = current.bytes;
  return e;
}

AggregationError AggregationError::bucket_limit_exceeded(uint32_t limit, uint32_t current) {
  AggregationError e(Kind::kBucketLimitExceeded);
  // Widened from 32 to 64 bits, so no value is lost.
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

std::string AggregationError::display() const {
  switch (kind_) {
    case Kind::kInternalError:
      return "InternalError: " + debug_str(text_);
    case Kind::kInvalidRequest:
      return "InvalidRequest: " + debug_str(text_);
    case Kind::kDateHistogramParseError:
      return "Date histogram parse error: " + date_histogram_.debug_string();
    case Kind::kMemoryExceeded:
      // Wrapping the raw numbers in ByteCount again gives them a unit: 2000000 prints as 2.00 MB.
      return fmt::format(
          "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
          ByteCount{limit_}.debug_string(), ByteCount{current_}.debug_string());
    case Kind::kBucketLimitExceeded:
      break;
  }
  return fmt::format(
      "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}", limit_,
      current_);
}

std::string AggregationError::debug_string() const {
  switch (kind_) {
    case Kind::kInternalError:
      return common::DebugTuple("InternalError").field(debug_str(text_)).finish();
    case Kind::kInvalidRequest:
      return common::DebugTuple("InvalidRequest").field(debug_str(text_)).finish();
    case Kind::kDateHistogramParseError:
      // The inner text is already in debug form and is nested as it is; passing it through
      // debug_str would quote it a second time.
      return common::DebugTuple("DateHistogramParseError")
          .field(date_histogram_.debug_string())
          .finish();
    case Kind::kMemoryExceeded:
      return common::DebugStruct("MemoryExceeded")
          .field("limit", ByteCount{limit_}.debug_string())
          .field("current", ByteCount{current_}.debug_string())
          .finish();
    case Kind::kBucketLimitExceeded:
      break;
  }
  // Bucket counts are printed as plain numbers, unlike the byte values above.
  return common::DebugStruct("BucketLimitExceeded")
      .field("limit", std::to_string(limit_))
      .field("current", std::to_string(current_))
      .finish();
}

}  // namespace brennox::error
