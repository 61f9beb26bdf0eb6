// DynamicColumn: an opened column of any of the eight column types, and the conversions of
// numerical columns between I64, U64 and F64 that bring the columns of one name in several
// segments to one type.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <variant>

#include "src/common/float_order.h"
#include "text_engine/columnar/columnar/column.h"
#include "text_engine/columnar/columnar/column_operation.h"
#include "text_engine/columnar/columnar/column_type.h"

namespace brennox::columnar {

// The inputs of [first, last] whose mapped values lie in `range`: from the least input that
// maps at or above range.lo to the greatest that maps at or below range.hi. M must not decrease
// on [first, last]; it may take many inputs to one value (doubles round large integers), so
// both ends are found by bisection, which gives the ceiling of range.lo and the floor of
// range.hi wherever the values are exact. When no input maps inside (a range between two
// inputs, outside them all, or with a NaN end) the result is crossed, lo above hi, which every
// column searches as empty.
template <typename M>
ValueRange<typename M::Input> inverse_range_on(ValueRange<typename M::Output> range,
                                               typename M::Input first, typename M::Input last) {
  using In = typename M::Input;
  const ValueRange<In> none{last, first};
  if (!(M::mapping(last) >= range.lo) || !(M::mapping(first) <= range.hi)) return none;
  In a = first;
  In b = last;
  while (a < b) {
    const In mid = std::midpoint(a, b);  // rounds toward a
    if (M::mapping(mid) >= range.lo) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  const In lo = a;
  a = lo;  // the high end is at or above the low end whenever the range is not empty
  b = last;
  while (a < b) {
    const In mid = std::midpoint(b, a);  // rounds toward b
    if (M::mapping(mid) <= range.hi) {
      a = mid;
    } else {
      b = mid - 1;
    }
  }
  if (!(M::mapping(a) <= range.hi)) return none;
  return {lo, a};
}

// Increasing conversions between the numerical types. The inverses of the float mappings
// truncate toward zero and saturate (NaN gives 0); the bit-identity mappings are increasing
// on the values coerce_to_numerical_type lets through (u64 up to 2^63 - 1, i64 from 0 up).
// A searched range is converted whole by inverse_range, so that its ends round inward and
// stay inside the values the view can hold.
struct MapU64ToF64 {
  using Input = uint64_t;
  using Output = double;
  static double mapping(uint64_t v) { return static_cast<double>(v); }
  static uint64_t inverse(double v) { return kovadb::saturating_cast<uint64_t>(v); }
  static ValueRange<uint64_t> inverse_range(ValueRange<double> r) {
    return inverse_range_on<MapU64ToF64>(r, 0, std::numeric_limits<uint64_t>::max());
  }
};
struct MapI64ToF64 {
  using Input = int64_t;
  using Output = double;
  static double mapping(int64_t v) { return static_cast<double>(v); }
  static int64_t inverse(double v) { return kovadb::saturating_cast<int64_t>(v); }
  static ValueRange<int64_t> inverse_range(ValueRange<double> r) {
    return inverse_range_on<MapI64ToF64>(r, std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max());
  }
};
struct MapU64ToI64 {
  using Input = uint64_t;
  using Output = int64_t;
  static int64_t mapping(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t inverse(int64_t v) { return static_cast<uint64_t>(v); }
  static ValueRange<uint64_t> inverse_range(ValueRange<int64_t> r) {
    return inverse_range_on<MapU64ToI64>(r, 0, uint64_t{std::numeric_limits<int64_t>::max()});
  }
};
struct MapI64ToU64 {
  using Input = int64_t;
  using Output = uint64_t;
  static uint64_t mapping(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t inverse(uint64_t v) { return static_cast<int64_t>(v); }
  static ValueRange<int64_t> inverse_range(ValueRange<uint64_t> r) {
    return inverse_range_on<MapI64ToU64>(r, 0, std::numeric_limits<int64_t>::max());
  }
};

// The Str variant: a dictionary column whose terms were recorded as text.
struct StrColumn {
  BytesColumn column;
};

class DynamicColumn {
 public:
  // Variants in this order: Bool, I64, U64, F64, IpAddr, DateTime, Bytes, Str.
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

  template <typename C>
  DynamicColumn(C column) : v_(std::move(column)) {}  // NOLINT: implicit, one per variant

  ColumnType column_type() const;
  const ColumnIndex& column_index() const;
  const Variant& variant() const { return v_; }
  // The column when it is of this variant, else nullptr.
  template <typename C>
  const C* get_if() const {
    return std::get_if<C>(&v_);
  }

  // The column with its values converted to `target`, or nothing when that is not allowed:
  // U64 to I64 only with a maximum up to 2^63 - 1, I64 to U64 only with a minimum of 0 or
  // more, I64 and U64 to F64 always, an F64 column and the other variants only to their own
  // type (F64) or never.
  static std::optional<DynamicColumn> coerce_to_numerical_type(DynamicColumn column,
                                                               NumericalType target);

 private:
  Variant v_;
};

}  // namespace brennox::columnar
