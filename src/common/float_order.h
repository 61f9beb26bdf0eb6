// A total order for floats (NaN after every number) and saturating float-to-integer casts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kovadb {

// Three-way comparison of floats: every NaN compares equal to every NaN and greater than
// every number. -0.0 and +0.0 are equal.
template <typename F>
  requires std::is_floating_point_v<F>
inline int total_compare(F a, F b) {
  bool an = std::isnan(a);
  bool bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Strict weak order for sorts and heaps over values that may be NaN.
template <typename F>
  requires std::is_floating_point_v<F>
inline bool total_less(F a, F b) {
  return total_compare(a, b) < 0;
}

// float -> integer with saturation: NaN gives 0, values beyond the range give its bounds,
// others truncate toward zero.
template <typename I, typename F>
  requires(std::is_integral_v<I> && std::is_floating_point_v<F>)
inline I saturating_cast(F v) {
  if (std::isnan(v)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  if (v <= static_cast<F>(lo)) return lo;
  // static_cast<F>(hi) may round up to 2^N, which is out of range: compare with >=.
  if (v >= static_cast<F>(hi)) return hi;
  return static_cast<I>(v);
}

}  // namespace kovadb
