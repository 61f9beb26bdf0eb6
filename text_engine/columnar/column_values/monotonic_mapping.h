// Strictly increasing conversions between the value types of columns and the unsigned
// integers that columns store (u64, or u128 for IPv6 addresses), and the mapping objects that
// carry a conversion through the typed column views. Every conversion is a fixed bit
// operation: a < b in the value type's order exactly when the internal integers compare so.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "text_engine/common/date_time.h"

namespace brennox::columnar {

using u128 = unsigned __int128;
using common::DateTime;

// An IPv6 address as its 16 octets in network order.
struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};

  // ::ffff:a.b.c.d
  static constexpr Ipv6Addr from_ipv4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Ipv6Addr ip;
    ip.octets[10] = 0xFF;
    ip.octets[11] = 0xFF;
    ip.octets[12] = a;
    ip.octets[13] = b;
    ip.octets[14] = c;
    ip.octets[15] = d;
    return ip;
  }
  auto operator<=>(const Ipv6Addr&) const = default;
};

inline constexpr uint64_t kTopBit = uint64_t{1} << 63;

// to_u64 / from_u64 of a value type; from_u64(to_u64(v)) == v bit for bit.
template <typename T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<uint64_t> {
  static constexpr uint64_t to_u64(uint64_t v) { return v; }
  static constexpr uint64_t from_u64(uint64_t v) { return v; }
};

template <>
struct MonotonicallyMappableToU64<int64_t> {
  static constexpr uint64_t to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ kTopBit; }
  static constexpr int64_t from_u64(uint64_t v) { return static_cast<int64_t>(v ^ kTopBit); }
};

// Positive patterns get the top bit set; negative patterns are inverted, so larger
// magnitudes sort lower. -0.0 sorts directly below +0.0; NaNs lie outside the infinities.
template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr uint64_t to_u64(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    return (bits & kTopBit) ? ~bits : bits ^ kTopBit;
  }
  static constexpr double from_u64(uint64_t v) {
    return std::bit_cast<double>((v & kTopBit) ? v & ~kTopBit : ~v);
  }
};

template <>
struct MonotonicallyMappableToU64<bool> {
  static constexpr uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(uint64_t v) { return v != 0; }
};

template <>
struct MonotonicallyMappableToU64<DateTime> {
  static constexpr uint64_t to_u64(DateTime v) {
    return MonotonicallyMappableToU64<int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(uint64_t v) {
    return DateTime::from_timestamp_nanos(MonotonicallyMappableToU64<int64_t>::from_u64(v));
  }
};

// Row ids and row offsets: zero extension, and the low 32 bits back.
template <>
struct MonotonicallyMappableToU64<uint32_t> {
  static constexpr uint64_t to_u64(uint32_t v) { return v; }
  static constexpr uint32_t from_u64(uint64_t v) { return static_cast<uint32_t>(v); }
};

template <typename T>
struct MonotonicallyMappableToU128;

// The octets read as one big-endian integer.
template <>
struct MonotonicallyMappableToU128<Ipv6Addr> {
  static constexpr u128 to_u128(const Ipv6Addr& ip) {
    u128 v = 0;
    for (uint8_t o : ip.octets) v = (v << 8) | o;
    return v;
  }
  static constexpr Ipv6Addr from_u128(u128 v) {
    Ipv6Addr ip;
    for (int i = 15; i >= 0; --i) {
      ip.octets[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return ip;
  }
};

template <typename T>
concept MappableToU64 = requires(T v, uint64_t u) {
  { MonotonicallyMappableToU64<T>::to_u64(v) } -> std::same_as<uint64_t>;
  { MonotonicallyMappableToU64<T>::from_u64(u) } -> std::same_as<T>;
};

template <typename T>
concept MappableToU128 = requires(T v, u128 u) {
  { MonotonicallyMappableToU128<T>::to_u128(v) } -> std::same_as<u128>;
};

// A stateless, strictly increasing mapping: `mapping` takes Input to Output and `inverse`
// takes it back.
//
// T to its internal integer.
template <typename T>
struct StrictlyMonotonicMappingToInternal;

template <MappableToU64 T>
struct StrictlyMonotonicMappingToInternal<T> {
  using Input = T;
  using Output = uint64_t;
  static constexpr uint64_t mapping(T v) { return MonotonicallyMappableToU64<T>::to_u64(v); }
  static constexpr T inverse(uint64_t v) { return MonotonicallyMappableToU64<T>::from_u64(v); }
};

template <MappableToU128 T>
  requires(!MappableToU64<T>)
struct StrictlyMonotonicMappingToInternal<T> {
  using Input = T;
  using Output = u128;
  static constexpr u128 mapping(const T& v) { return MonotonicallyMappableToU128<T>::to_u128(v); }
  static constexpr T inverse(u128 v) { return MonotonicallyMappableToU128<T>::from_u128(v); }
};

// The same conversion the other way round (still increasing).
template <typename M>
struct StrictlyMonotonicMappingInverter {
  using Input = typename M::Output;
  using Output = typename M::Input;
  [[no_unique_address]] M inner{};
  constexpr Output mapping(const Input& v) const { return inner.inverse(v); }
  constexpr Input inverse(const Output& v) const { return inner.mapping(v); }
};

// Internal u64 (or u128) to T: the mapping of a codec reader's typed view.
template <typename T>
using InternalToValue = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

}  // namespace brennox::columnar
