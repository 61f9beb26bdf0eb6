// The bounds of a range: each side included, excluded or open.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace brennox::common {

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
