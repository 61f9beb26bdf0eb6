/*
 * Pins the conversions between column value types and their stored integers to exact values, then
 * checks that order survives and that converting back restores the input. Signed integers and
 * doubles use tables of boundary cases, and the other types use single examples. The last test
 * covers the inverted mapping through which typed views read stored integers.
 */
#include "text_engine/columnar/column_values/monotonic_mapping.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace brennox::columnar {
namespace {

// The type is deduced from the argument here, but from_u64 takes a plain integer, so its callers
// must name the type.
template <typename T>
uint64_t to_u64(T v) {
  return MonotonicallyMappableToU64<T>::to_u64(v);
}
template <typename T>
T from_u64(uint64_t v) {
  return MonotonicallyMappableToU64<T>::from_u64(v);
}

uint64_t f64_bits(double d) { return std::bit_cast<uint64_t>(d); }
double f64_of(uint64_t bits) { return std::bit_cast<double>(bits); }

TEST(MonotonicMappingTest, I64Table) {
  const struct {
    int64_t value;
    uint64_t internal;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), 0},
      {-1, 0x7FFFFFFFFFFFFFFFull},
      {0, 0x8000000000000000ull},
      {1, 0x8000000000000001ull},
      {std::numeric_limits<int64_t>::max(), 0xFFFFFFFFFFFFFFFFull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_u64(c.value), c.internal) << c.value;
    EXPECT_EQ(from_u64<int64_t>(c.internal), c.value);
  }
}

// f64 patterns in ascending internal order, with their expected internal integers where the
// mapping fixes them.
TEST(MonotonicMappingTest, F64OrderAndBits) {
  const uint64_t kPosInf = f64_bits(std::numeric_limits<double>::infinity());
  const struct {
    uint64_t bits;
    // Entries without a value are checked for order and round trip alone.
    std::optional<uint64_t> internal;
  } ascending[] = {
      {0xFFF8000000000001ull, std::nullopt},           // negative NaN with payload
      {0xFFF0000000000000ull, 0x000FFFFFFFFFFFFFull},  // -inf
      {f64_bits(-1.0), ~f64_bits(-1.0)},
      {0x8000000000000001ull, 0x7FFFFFFFFFFFFFFEull},  // negative smallest subnormal
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull},  // -0.0
      {0, 0x8000000000000000ull},                      // +0.0
      {1, 0x8000000000000001ull},                      // smallest subnormal
      {f64_bits(1.0), f64_bits(1.0) | kTopBit},
      {f64_bits(std::numeric_limits<double>::max()), std::nullopt},
      {kPosInf, kPosInf | kTopBit},
      {0x7FF8000000000000ull, std::nullopt},  // quiet NaN
      {0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
  };
  std::optional<uint64_t> prev;
  for (const auto& c : ascending) {
    uint64_t internal = to_u64(f64_of(c.bits));
    if (c.internal) {
      EXPECT_EQ(internal, *c.internal) << std::hex << c.bits;
    }
    if (prev) {
      // Each entry must lie strictly above the one before it, which proves the order of the whole
      // table.
      EXPECT_LT(*prev, internal) << std::hex << c.bits;
    }
    prev = internal;
    EXPECT_EQ(f64_bits(from_u64<double>(internal)), c.bits);
  }
}

TEST(MonotonicMappingTest, BoolDateU32Ipv6) {
  EXPECT_EQ(to_u64(false), 0u);
  EXPECT_EQ(to_u64(true), 1u);
  EXPECT_FALSE(from_u64<bool>(0));
  // Any nonzero integer reads as true, so 2 does not convert back to itself.
  for (uint64_t v : {uint64_t{1}, uint64_t{2}, ~uint64_t{0}}) EXPECT_TRUE(from_u64<bool>(v));

  // Times go through the signed mapping, which puts timestamp 0 at 2^63 and earlier times below
  // it.
  EXPECT_EQ(to_u64(DateTime::from_timestamp_nanos(0)), 0x8000000000000000ull);
  EXPECT_EQ(to_u64(DateTime::from_timestamp_nanos(-1)), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(from_u64<DateTime>(0x7FFFFFFFFFFFFFFFull).into_timestamp_nanos(), -1);

  EXPECT_EQ(to_u64(uint32_t{4294967295u}), 4294967295u);
  // The high half is dropped, so 2^32 + 5 reads as 5.
  EXPECT_EQ(from_u64<uint32_t>((uint64_t{1} << 32) + 5), 5u);

  using IpMap = MonotonicallyMappableToU128<Ipv6Addr>;
  Ipv6Addr loopback;
  loopback.octets[15] = 1;
  EXPECT_EQ(IpMap::to_u128(loopback), u128{1});
  const u128 mapped = IpMap::to_u128(Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4));
  // Octets 10 and 11 land in bits 32 to 47, just above the four IPv4 octets.
  EXPECT_EQ(mapped, (u128{0xFFFF} << 32) | 0x01020304u);
  Ipv6Addr top = IpMap::from_u128(u128{1} << 127);
  // The highest bit belongs to the first octet, which fixes the byte order.
  EXPECT_EQ(top.octets[0], 0x80);
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(top.octets[i], 0);
  EXPECT_EQ(IpMap::from_u128(mapped), Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4));
}

TEST(MonotonicMappingTest, InverterSwapsDirectionNotOrder) {
  InternalToValue<int64_t> m;
  EXPECT_EQ(m.mapping(0x8000000000000005ull), 5);
  // Flipping the top bit of -5 gives 2^63 - 5.
  EXPECT_EQ(m.inverse(-5), 0x7FFFFFFFFFFFFFFBull);
  // Both results are negative, one and two above the smallest int64_t, and still in order.
  EXPECT_LT(m.mapping(1), m.mapping(2));
  // The inner mapping is empty and marked no_unique_address, so it adds nothing to the one-byte
  // minimum size of an object.
  static_assert(sizeof(InternalToValue<double>) == 1);
}

}  // namespace
}  // namespace brennox::columnar
