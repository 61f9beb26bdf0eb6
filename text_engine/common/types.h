// Small value types shared across the text engine: byte counts, timestamps and their
// precision, JSON path building and the two bounds of a range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/result.h"

namespace brennox::common {

class JsonReader;

// A number of bytes with a human-readable text in decimal units ("1.50 KB").
struct ByteCount {
  uint64_t bytes = 0;
  std::string debug_string() const;
  bool operator==(const ByteCount&) const = default;
};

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

// Builds the internal form of a path inside a JSON field: segments joined by 0x01.
class JsonPathWriter {
 public:
  static constexpr char kSegmentSeparator = '\x01';

  JsonPathWriter() = default;
  explicit JsonPathWriter(bool expand_dots) : expand_dots_(expand_dots) {}

  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  void push(std::string_view segment);
  // Removes the last pushed segment; nothing when none was pushed.
  void pop();
  void clear();
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> indices_;
  bool expand_dots_ = false;
};

// One side of a range: an included value, an excluded value, or no bound (codes 0, 1, 2).
template <typename T>
struct Bound {
  enum class Kind : uint8_t { kIncluded = 0, kExcluded = 1, kUnbounded = 2 };
  Kind kind = Kind::kUnbounded;
  T value{};

  static Bound included(T v) { return Bound{Kind::kIncluded, std::move(v)}; }
  static Bound excluded(T v) { return Bound{Kind::kExcluded, std::move(v)}; }
  static Bound unbounded() { return Bound{}; }
  bool is_unbounded() const { return kind == Kind::kUnbounded; }
  bool operator==(const Bound&) const = default;

  // The same kind around f(value); an unbounded side stays unbounded.
  template <typename F>
  auto map_bound(F&& f) const -> Bound<std::decay_t<decltype(f(value))>> {
    using U = std::decay_t<decltype(f(value))>;
    if (kind == Kind::kUnbounded) return Bound<U>::unbounded();
    return Bound<U>{static_cast<typename Bound<U>::Kind>(kind), f(value)};
  }

  // "Included(v)", "Excluded(v)" or "Unbounded", with v written by `show`.
  template <typename Show>
  std::string debug_string(Show&& show) const {
    switch (kind) {
      case Kind::kIncluded:
        return "Included(" + show(value) + ")";
      case Kind::kExcluded:
        return "Excluded(" + show(value) + ")";
      case Kind::kUnbounded:
        break;
    }
    return "Unbounded";
  }
};

// The two bounds of a range query.
template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;
  bool operator==(const BoundsRange&) const = default;

  // Both values mapped by f, each bound keeping its kind.
  template <typename F>
  auto map_bound(F&& f) const -> BoundsRange<std::decay_t<decltype(f(lower_bound.value))>> {
    return {lower_bound.map_bound(f), upper_bound.map_bound(f)};
  }

  template <typename Show>
  std::string debug_string(Show&& show) const {
    return "BoundsRange { lower_bound: " + lower_bound.debug_string(show) +
           ", upper_bound: " + upper_bound.debug_string(show) + " }";
  }
};

}  // namespace brennox::common
