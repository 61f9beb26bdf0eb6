/*
 * Round-trip, byte-level and corruption tests for the 128-bit column codec. The helpers chain as a
 * caller would: values are serialized into a byte vector, the header is read off the front, and
 * the decompressor opens what remains. The tests then compare the chosen ranges, codes, decoded
 * values and row hits with hand-worked expectations. Malformed blobs go through the whole-blob
 * entry point instead, so that header and footer failures both come back as messages. The tests
 * share no state.
 */
#include "text_engine/columnar/column_values/compact_space.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"

namespace brennox::columnar {
namespace {

using Bytes8 = std::vector<uint8_t>;

Bytes8 serialize(const std::vector<u128>& values) {
  common::VecSink sink;
  auto r = serialize_u128_based_column_values(std::span<const u128>(values), sink);
  KOVA_CHECK(r.has_value(), "serialisation failed");
  return sink.take();
}

// Works on a copy, so the caller's blob stays usable. The header must be read first: it consumes
// the count and codec bytes from `bytes`, and the decompressor expects a blob that starts at the
// codes.
CompactSpaceDecompressor open(const Bytes8& blob) {
  SharedBytes bytes{Bytes8(blob)};
  auto header = U128Header::deserialize(bytes);
  KOVA_CHECK(header.has_value(), "header");
  auto d = CompactSpaceDecompressor::open(bytes);
  KOVA_CHECK(d.has_value(), "open");
  return std::move(*d);
}

// A blob that opens yields "opened", so a corruption that goes undetected shows up as a plain
// string mismatch.
std::string open_error(Bytes8 blob) {
  auto r = open_u128_mapped(SharedBytes(std::move(blob)));
  return r.has_value() ? "opened" : r.error().message();
}

// Adds rows without adding distinct values: the gaps stay the same while a bit saved per row
// counts `times` as often, which is what makes a blank pay.
std::vector<u128> repeat(std::vector<u128> values, int times) {
  std::vector<u128> out;
  for (int t = 0; t < times; ++t) out.insert(out.end(), values.begin(), values.end());
  return out;
}

TEST(CompactSpaceTest, EmptyColumnGolden) {
  const Bytes8 blob = serialize({});
  // The footer is 15 bytes (0x0F): 8 of flags, one each for min, max and count (0x80 is VInt
  // zero), the width, and 3 for the space. Even with no rows the space holds one range, 0..0 with
  // code 1, hence width 1.
  EXPECT_EQ(blob, (Bytes8{0x80, 0x01, 0,    0,    0,    0,    0,    0,    0,    0,   0x80,
                          0x80, 0x80, 0x01, 0x81, 0x80, 0x80, 0x0F, 0x00, 0x00, 0x00}));
  CompactSpaceDecompressor d = open(blob);
  EXPECT_EQ(d.num_vals(), 0u);
  EXPECT_EQ(d.space().ranges(), (std::vector<RangeMapping>{{0, 0, 1}}));
  EXPECT_FALSE(d.iter()->next().has_value());
}

TEST(CompactSpaceTest, BlankChoice) {
  const u128 v = u128{1} << 100;
  const struct {
    std::vector<u128> values;
    std::vector<RangeMapping> ranges;
  } cases[] = {
      {{v, v}, {{v, v, 1}}},
      {{0}, {{0, 0, 1}}},
      {{~u128{0}}, {{~u128{0}, ~u128{0}, 1}}},
      // Blanks that do not pay are kept out.
      {{10, 20, 1000}, {{10, 1000, 1}}},
      {repeat({10, 20, 1000}, 100), {{10, 10, 1}, {20, 20, 2}, {1000, 1000, 3}}},
      // Gaps of fewer than 3 values are never blanks.
      {repeat({10, 13, 16}, 1000), {{10, 16, 1}}},
      // Both ends of the space occupied: a space wider than 32 bits takes its first blank
      // whatever it costs.
      {{0, 5, 100, ~u128{0}}, {{0, 100, 1}, {~u128{0}, ~u128{0}, 102}}},
  };
  // For 10, 20, 1000 the uncut range has 991 codes, 10 bits wide; cutting both gaps leaves 3
  // codes, 2 bits. Three rows save 24 bits, less than the cost of 36 for one blank, while 300 rows
  // save 2400 bits against 72.
  for (const auto& c : cases) {
    CompactSpaceDecompressor d = open(serialize(c.values));
    EXPECT_EQ(d.space().ranges(), c.ranges) << c.values.size();
    for (uint32_t i = 0; i < c.values.size(); ++i) ASSERT_TRUE(d.get_val(i) == c.values[i]);
  }
  CompactSpaceDecompressor once = open(serialize({10, 20, 1000}));
  // Without blanks a code is the offset from 10 plus 1: 20 gets 10 + 1 = 11, and 1000 gets 990 + 1
  // = 991, the amplitude.
  EXPECT_EQ(once.get_code(1), 11u);
  EXPECT_EQ(once.space().amplitude(), 991u);
  // A space wider than 32 bits is always narrowed.
  CompactSpaceDecompressor wide = open(serialize({0, u128{1} << 90, ~u128{0}}));
  // Cutting just the upper gap would leave 0..2^90, still beyond 32 bits, so the lower gap has to
  // go too, although three rows could not pay for it.
  EXPECT_LE(wide.space().amplitude(), 3u);
  EXPECT_TRUE(wide.get_val(1) == u128{1} << 90);
}

TEST(CompactSpaceTest, EqualBlanksComeOffTheHeapInItsOrder) {
  // Equal-sized blanks leave the heap in its own order (a push stops below an equal parent, a
  // pop promotes the right child on ties), which decides which of them get committed.
  const struct {
    std::vector<u128> values;
    uint32_t num_values;
    std::vector<RangeMapping> ranges;
  } cases[] = {
      // [122, 125] is taken before [101, 104], which stays staged.
      {{100, 105, 111, 121, 126, 136, 156, 166},
       260,
       {{100, 105, 1},
        {111, 111, 7},
        {121, 121, 8},
        {126, 126, 9},
        {136, 136, 10},
        {156, 156, 11},
        {166, 166, 12}}},
      // [135, 137] is taken before [131, 133].
      {{100, 105, 115, 120, 130, 134, 138, 158, 168, 178},
       296,
       {{100, 100, 1},
        {105, 105, 2},
        {115, 115, 3},
        {120, 120, 4},
        {130, 134, 5},
        {138, 138, 10},
        {158, 158, 11},
        {168, 168, 12},
        {178, 178, 13}}},
  };
  // In the first case the larger blanks bring 67 codes down to 16, which need 5 bits. Either
  // 4-value blank then gives 12 codes, 4 bits; removing the other gives 8, still 4 bits, so it
  // saves nothing. The tie order alone therefore decides the ranges. The second case does the same
  // with 3-value blanks: 16, 13, then 10 codes.
  for (const auto& c : cases) {
    auto space = get_compact_space(c.values, c.num_values, kCostPerBlankBits);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->ranges(), c.ranges) << c.values.size();
  }
}

TEST(CompactSpaceTest, RangeSearchInCodeSpace) {
  std::vector<u128> values = repeat({10, 20, 1000}, 100);
  CompactSpaceDecompressor d = open(serialize(values));
  // The iterable and span overloads must produce identical bytes.
  common::VecSink sink;
  ASSERT_TRUE(serialize_u128_based_column_values(SpanIterable<u128>(values), sink).has_value());
  EXPECT_EQ(sink.buffer(), serialize(values));
  const RowRange all{0, 300};
  std::vector<uint32_t> hits;
  // Both ends lie in blanks and have no code of their own, so the search has to narrow to the
  // codes between them: just 20, which sits in rows 1, 4, 7 and so on.
  d.get_row_ids_for_value_range({15, 500}, all, hits);
  ASSERT_EQ(hits.size(), 100u);
  for (uint32_t r : hits) EXPECT_EQ(r % 3, 1u);

  // In turn: inside a blank, below the first range, above the last range, and reversed. The 77
  // shows that `hits` is not even cleared, so callers cannot read an unchanged vector as matches.
  for (ValueRange<u128> untouched : {ValueRange<u128>{11, 19}, ValueRange<u128>{0, 5},
                                     ValueRange<u128>{1001, 5000}, ValueRange<u128>{20, 10}}) {
    hits = {77};
    d.get_row_ids_for_value_range(untouched, all, hits);
    EXPECT_EQ(hits, (std::vector<uint32_t>{77}));
  }
  hits = {77};
  // The row end 1000 is clamped to 300, and here the old 77 is replaced rather than appended to.
  d.get_row_ids_for_value_range({0, ~u128{0}}, {295, 1000}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{295, 296, 297, 298, 299}));

  CompactSpaceU64Accessor acc(open(serialize(values)));
  auto codes = acc.iter();
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(codes->next(), uint64_t{i % 3 + 1});
  EXPECT_FALSE(codes->next().has_value());
  EXPECT_EQ(acc.get_val(0), 1u);
  EXPECT_EQ(acc.get_val(1), 2u);
  EXPECT_EQ(acc.get_val(2), 3u);
  EXPECT_EQ(acc.min_value(), 1u);
  EXPECT_EQ(acc.max_value(), 3u);
  acc.get_row_ids_for_value_range({2, 3}, all, hits);
  EXPECT_EQ(hits.size(), 200u);
  for (uint32_t r : hits) EXPECT_NE(r % 3, 0u);
  // Code 0 belongs to no value, so a query for it alone leaves `hits` as it was.
  hits = {5};
  acc.get_row_ids_for_value_range({0, 0}, all, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{5}));
  // The upper end 100 is clamped to 3, the last code in use.
  acc.get_row_ids_for_value_range({0, 100}, all, hits);
  EXPECT_EQ(hits.size(), 300u);
}

TEST(CompactSpaceTest, Ipv6View) {
  Ipv6Addr loopback;
  // Octet 15 is the least significant, so this address maps to 1 and sorts below the IPv4-mapped
  // one, though it is stored in row 1.
  loopback.octets[15] = 1;
  const Ipv6Addr mapped = Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4);
  using IpMap = MonotonicallyMappableToU128<Ipv6Addr>;
  auto view =
      open_u128_mapped(SharedBytes(serialize({IpMap::to_u128(mapped), IpMap::to_u128(loopback)})));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->min_value(), loopback);
  EXPECT_EQ((*view)->max_value(), mapped);
  EXPECT_EQ((*view)->get_val(0), mapped);
  std::vector<uint32_t> hits;
  (*view)->get_row_ids_for_value_range({loopback, loopback}, {0, 2}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{1}));
}

TEST(CompactSpaceTest, OpenErrors) {
  const Bytes8 good = serialize({10, 20, 1000});
  Bytes8 bad_codec = good;
  bad_codec[1] = 2;
  Bytes8 zero_code = serialize({10, 20, 1000});
  // Value 10 has code 1, whose low 8 bits fill the byte right after the count and codec bytes; its
  // upper two bits are already zero.
  zero_code[2] = 0;  // the first code (width 10) becomes 0
  Bytes8 wide = good;
  // Footer: 8 flag bytes, then min 8A, max E8 87, count 83, width.
  const size_t width_at = good.size() - 4 - good[good.size() - 4] + 8 + 1 + 2 + 1;
  ASSERT_EQ(wide[width_at], 10);
  wide[width_at] = 60;
  Bytes8 long_footer = good;
  // Raises the low length byte to 240, more than the whole blob holds.
  long_footer[long_footer.size() - 4] = 0xF0;
  const struct {
    Bytes8 blob;
    std::string error;
  } cases[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x80}, "failed to fill whole buffer"},
      {bad_codec, "Unknown code `2.`"},
      {{0x80, 0x01, 0x00}, "Corrupt compact space column: blob too short"},
      {long_footer, "Corrupt compact space column: footer length beyond the blob"},
      {{0x80, 0x01, 0, 0, 0, 0x03, 0, 0, 0}, "failed to fill whole buffer"},
      {{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 9, 0, 0, 0},
       "Reach end of buffer while reading VInt"},
      {{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 11, 0, 0, 0},
       "failed to fill whole buffer"},
      {{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x81, 0x80, 14, 0, 0, 0},
       "Reach end of buffer while reading VInt"},
      {{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x80, 13, 0, 0, 0},
       "Corrupt compact space column: no range"},
      {wide, "Corrupt compact space column: code width above 32"},
      {zero_code, "Corrupt compact space column: stored code outside the space"},
  };
  // The handwritten blobs fail progressively later: no count, no codec byte, no room for the
  // length field, then footers of 3, 9, 11 and 14 bytes that end within the flags, min, before the
  // width, and within the space. The 13-byte footer is complete but declares zero ranges.
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.blob), c.error) << ::testing::PrintToString(c.blob);
  }
}

}  // namespace
}  // namespace brennox::columnar
