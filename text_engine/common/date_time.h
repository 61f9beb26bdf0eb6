// Timestamps without a time zone, and the precisions they are stored at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/common/result.h"

namespace brennox::common {

class JsonReader;

enum class DateTimePrecision : uint8_t {
  kSeconds = 0,
  kMilliseconds = 1,
  kMicroseconds = 2,
  kNanoseconds = 3,
};

std::string_view json_name(DateTimePrecision p);   // "seconds"
std::string_view debug_name(DateTimePrecision p);  // "Seconds"
// Reads the JSON form from a string ("unknown variant `{}`, expected one of ..." otherwise).
kovadb::Result<DateTimePrecision, std::string> date_time_precision_from_name(std::string_view s);
// Reads the JSON form through the record reader: a name, or a code 0 to 3.
bool read_date_time_precision(JsonReader& reader, DateTimePrecision& out);
// The same from a parsed value, with the reader's message (no position).
kovadb::Result<DateTimePrecision, std::string> date_time_precision_from_json(
    const nlohmann::json& value);

// Nanoseconds since 1970-01-01T00:00:00 UTC, no time zone.
class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  // The instant of a calendar date and time written with a UTC offset.
  static DateTime from_utc(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second, uint32_t nanosecond,
                           int32_t offset_seconds);

  constexpr int64_t into_timestamp_nanos() const { return nanos_; }
  // Drops the part below the precision, rounding toward zero.
  DateTime truncate(DateTimePrecision precision) const;
  // RFC 3339 in UTC, e.g. 1970-01-01T00:00:01.5Z.
  std::string debug_string() const;

  auto operator<=>(const DateTime&) const = default;

 private:
  constexpr explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

}  // namespace brennox::common
