/*
 * Checks DateTime on both sides of 1970, where remainders turn negative, and the name and code
 * forms of DateTimePrecision. Expected instants are written as literal nanoseconds, so formatting
 * and calendar conversion are tested separately.
 */
#include "text_engine/common/date_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brennox::common {
namespace {

TEST(DateTimeTest, DebugTextAndTruncation) {
  EXPECT_EQ(DateTime::from_timestamp_nanos(0).debug_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'500'000'000).debug_string(), "1970-01-01T00:00:01.5Z");
  // One nanosecond before the epoch has to borrow through seconds, minutes, hours, day, month and
  // year.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1).debug_string(), "1969-12-31T23:59:59.999999999Z");
  // 2000 is divisible by 400 and so is a leap year, although it is a century year.
  EXPECT_EQ(DateTime::from_timestamp_nanos(951'782'400'000'000'000).debug_string(),
            "2000-02-29T00:00:00Z");

  // Rounding toward zero gives -1 second here; rounding down would give -2.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1'500'000'000)
                .truncate(DateTimePrecision::kSeconds)
                .into_timestamp_nanos(),
            -1'000'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'999'999'999)
                .truncate(DateTimePrecision::kMilliseconds)
                .into_timestamp_nanos(),
            1'999'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'999'999'999)
                .truncate(DateTimePrecision::kMicroseconds)
                .into_timestamp_nanos(),
            1'999'999'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(7)
                .truncate(DateTimePrecision::kNanoseconds)
                .into_timestamp_nanos(),
            7);

  // 2000-02-29T01:00:00+01:00 is midnight UTC.
  EXPECT_EQ(DateTime::from_utc(2000, 2, 29, 1, 0, 0, 5, 3600).into_timestamp_nanos(),
            951'782'400'000'000'005);
  // The calendar conversion must give day -1 here, and 86'399 seconds into that day is one second
  // before the epoch.
  EXPECT_EQ(DateTime::from_utc(1969, 12, 31, 23, 59, 59, 0, 0).into_timestamp_nanos(),
            -1'000'000'000);
}

TEST(DateTimePrecisionTest, JsonForms) {
  for (auto p : {DateTimePrecision::kSeconds, DateTimePrecision::kMilliseconds,
                 DateTimePrecision::kMicroseconds, DateTimePrecision::kNanoseconds}) {
    // Each precision's JSON name must read back as the same precision.
    EXPECT_EQ(date_time_precision_from_name(json_name(p)).value(), p);
  }
  EXPECT_EQ(debug_name(DateTimePrecision::kMicroseconds), "Microseconds");
  auto bad = date_time_precision_from_name("minutes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown variant `minutes`, expected one of `seconds`, `milliseconds`, "
            "`microseconds`, `nanoseconds`");
  // A number is taken as the code of the precision, and 2 is microseconds.
  EXPECT_EQ(date_time_precision_from_json(nlohmann::json(2)).value(),
            DateTimePrecision::kMicroseconds);
  // 4 is the first code past the end, so the message states the valid range.
  EXPECT_NE(
      date_time_precision_from_json(nlohmann::json(4)).error().find("variant index 0 <= i < 4"),
      std::string::npos);
  // A boolean is neither a name nor a code and fails with a different message.
  EXPECT_NE(date_time_precision_from_json(nlohmann::json(true)).error().find("variant identifier"),
            std::string::npos);
}

}  // namespace
}  // namespace brennox::common
