/*
 * Converts between calendar dates and nanoseconds since 1970, and between precisions and their
 * names or codes. from_utc goes from date to day number to nanoseconds, and debug_string walks the
 * same path backwards through civil_from_days. Both precision readers for JSON end in
 * read_date_time_precision, so they accept the same forms.
 */
#include "text_engine/common/date_time.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text_engine/common/json_reader.h"

namespace brennox::common {

namespace {

// Both name tables are indexed by the enum's numeric value, so their order must match
// DateTimePrecision.
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds",
                                                             "microseconds", "nanoseconds"};
constexpr std::array<std::string_view, 4> kPrecisionDebugNames = {"Seconds", "Milliseconds",
                                                                  "Microseconds", "Nanoseconds"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end. 2000-02-29 becomes year
  // 1999, day 365 of that year, and the function returns 11016.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March (0) to February (11), turned back into a calendar month below.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so they get the year added back.
  return Civil{y + (m <= 2), m, d};
}

}  // namespace

std::string_view json_name(DateTimePrecision p) { return kPrecisionNames[static_cast<size_t>(p)]; }
std::string_view debug_name(DateTimePrecision p) {
  return kPrecisionDebugNames[static_cast<size_t>(p)];
}

kovadb::Result<DateTimePrecision, std::string> date_time_precision_from_name(std::string_view s) {
  for (size_t i = 0; i < kPrecisionNames.size(); ++i) {
    if (s == kPrecisionNames[i]) return static_cast<DateTimePrecision>(i);
  }
  return kovadb::unexpected(unknown_variant_message(s, kPrecisionNames));
}

bool read_date_time_precision(JsonReader& reader, DateTimePrecision& out) {
  size_t index = 0;
  // On failure out is left untouched.
  if (!reader.read_variant(kPrecisionNames, index)) return false;
  out = static_cast<DateTimePrecision>(index);
  return true;
}

kovadb::Result<DateTimePrecision, std::string> date_time_precision_from_json(
    const nlohmann::json& value) {
  // The value is written back to text so that the record reader parses it and supplies its own
  // messages. The replace handler keeps dump from throwing on strings that are not valid UTF-8.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto precision = read_json<DateTimePrecision>(text, read_date_time_precision);
  if (!precision.has_value()) return kovadb::unexpected(std::move(precision).error().message);
  return *precision;
}

DateTime DateTime::from_utc(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                            uint32_t minute, uint32_t second, uint32_t nanosecond,
                            int32_t offset_seconds) {
  int64_t days = days_from_civil(year, month, day);
  // The offset is subtracted because local time runs ahead of UTC for positive offsets: 01:00 at
  // +3600 is 00:00 UTC.
  int64_t secs = days * 86'400 + int64_t{hour} * 3'600 + int64_t{minute} * 60 + int64_t{second} -
                 offset_seconds;
  return DateTime(secs * 1'000'000'000 + int64_t{nanosecond});
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  switch (precision) {
    case DateTimePrecision::kSeconds:
      // The remainder has the sign of nanos_, so -1'500'000'000 drops -500'000'000 and becomes
      // -1'000'000'000.
      return DateTime(nanos_ - nanos_ % 1'000'000'000);
    case DateTimePrecision::kMilliseconds:
      return DateTime(nanos_ - nanos_ % 1'000'000);
    case DateTimePrecision::kMicroseconds:
      return DateTime(nanos_ - nanos_ % 1'000);
    case DateTimePrecision::kNanoseconds:
      break;
  }
  return *this;
}

std::string DateTime::debug_string() const {
  int64_t secs = nanos_ / 1'000'000'000;
  int64_t sub = nanos_ % 1'000'000'000;
  // Times before 1970 leave negative remainders, so one unit is borrowed here and again for the
  // day. For -1 ns, sub becomes 999'999'999 and secs -1, then sod 86'399 and days -1.
  if (sub < 0) {
    sub += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86'400;
  int64_t sod = secs % 86'400;
  if (sod < 0) {
    sod += 86'400;
    days -= 1;
  }
  Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                sod / 3'600, (sod / 60) % 60, sod % 60);
  if (sub != 0) {
    // Padding to nine digits keeps leading zeros, so 5 ns prints as .000000005, while trimming
    // turns 500000000 into .5.
    std::string frac = fmt::format("{:09}", sub);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

}  // namespace brennox::common
