/*
 * Compares both texts of the aggregation errors and of the wrapped date-histogram error with exact
 * expected strings, in tables of one row per kind, and checks which errors report a source.
 */
#include "text_engine/core/error/aggregation_error.h"

#include <gtest/gtest.h>

namespace brennox::error {
namespace {

using common::ByteCount;
using Kind = DateHistogramParseError::Kind;

TEST(AggregationErrorTest, DisplayAndDebug) {
  struct Case {
    AggregationError error;
    std::string display;
    std::string debug;
  };
  // Expected texts with quotes are raw literals, so a backslash in them is a real character of the
  // output, while the one in the argument "say \"x\"" only escapes the quote for the compiler.
  const Case cases[] = {
      {AggregationError::internal_error("say \"x\""), R"(InternalError: "say \"x\"")",
       R"(InternalError("say \"x\""))"},
      {AggregationError::invalid_request("r"), R"(InvalidRequest: "r")", R"(InvalidRequest("r"))"},
      {AggregationError::date_histogram_parse_error(
           DateHistogramParseError(Kind::kOutOfBounds, "10y")),
       R"(Date histogram parse error: OutOfBounds("10y"))",
       R"(DateHistogramParseError(OutOfBounds("10y")))"},
      {AggregationError::memory_exceeded(ByteCount{2'000'000}, ByteCount{2'500'000}),
       "Aborting aggregation because memory limit was exceeded. Limit: 2.00 MB, Current: 2.50 MB",
       "MemoryExceeded { limit: 2.00 MB, current: 2.50 MB }"},
      {AggregationError::bucket_limit_exceeded(65000, 65001),
       "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001",
       "BucketLimitExceeded { limit: 65000, current: 65001 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // Rows are picked by position: 2 is the date-histogram error, 0 the internal error and 3 the
  // memory error. A row inserted before them shifts these indexes.
  EXPECT_EQ(cases[2].error.source()->kind(), Kind::kOutOfBounds);
  EXPECT_EQ(cases[0].error.source(), nullptr);
  EXPECT_EQ(cases[3].error.source(), nullptr);
}

TEST(AggregationErrorTest, DateHistogramTexts) {
  struct Case {
    Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {Kind::kUnitNotRecognized, R"(Unit not recognized in passed String "a\"b")",
       R"(UnitNotRecognized("a\"b"))"},
      {Kind::kNumberMissing, R"(Number not found in passed String "a\"b")",
       R"(NumberMissing("a\"b"))"},
      {Kind::kUnitMissing, R"(Unit not found in passed String "a\"b")", R"(UnitMissing("a\"b"))"},
      {Kind::kInvalidOffset, R"(passed offset is invalid "a\"b")", R"(InvalidOffset("a\"b"))"},
      {Kind::kOutOfBounds, R"(passed value is out of bounds: "a\"b")", R"(OutOfBounds("a\"b"))"},
  };
  for (const Case& c : cases) {
    // The text is three characters, a, a quote and b, so each row also checks that the quote comes
    // out escaped.
    DateHistogramParseError e(c.kind, "a\"b");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace brennox::error
