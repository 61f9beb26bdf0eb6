/*
 * Checks packing and unpacking against hand-worked bytes, a bit-by-bit reference reader and a
 * plain filter loop. The pack helper builds the input through the vector overloads, and the tests
 * read it back with get and the range search. Widths 0 to 56 and 64 are covered with a fixed
 * random seed, so a failure repeats on the next run. Broken preconditions are expected to surface
 * as a thrown kovadb::AssertionFailure.
 */
#include "text_engine/bitpacker/bitpacker.h"

#include <random>

#include <gtest/gtest.h>

#include "src/common/check.h"

namespace brennox::bitpacker {
namespace {

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t width) {
  std::vector<uint8_t> out;
  BitPacker p;
  for (uint64_t v : values) p.write(v, width, out);
  // Without the flush, up to 63 trailing bits would be lost.
  p.flush(out);
  return out;
}

// The value at idx by the bit-by-bit definition of the layout.
uint64_t reference_get(const std::vector<uint8_t>& data, uint32_t idx, uint8_t width) {
  uint64_t v = 0;
  for (unsigned b = 0; b < width; ++b) {
    uint64_t bit = uint64_t{idx} * width + b;
    if ((data[bit / 8] >> (bit % 8)) & 1) v |= uint64_t{1} << b;
  }
  return v;
}

TEST(BitPackerTest, ByteExamples) {
  // First byte: 1, plus 2 << 3, plus the low two bits of 3 at bits 6 and 7, is 1 + 16 + 192 =
  // 0xD1. The top bit of 3 opens the second byte.
  EXPECT_EQ(pack({1, 2, 3, 4, 5, 6, 7, 0}, 3), (std::vector<uint8_t>{0xD1, 0x58, 0x1F}));
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  EXPECT_EQ(pack({0x0102030405060708ull}, 64), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  // 10 values of width 7: a full word is written at the 10th value's spill, then 1 byte.
  common::VecSink sink;
  BitPacker p;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.write(0x7F, 7, sink).has_value());
  EXPECT_EQ(sink.buffer().size(), 8u);
  ASSERT_TRUE(p.flush(sink).has_value());
  EXPECT_EQ(sink.buffer().size(), 9u);

  BitUnpacker u3(3);
  std::vector<uint8_t> d = pack({1, 2, 3, 4, 5, 6, 7, 0}, 3);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(u3.get(i, d), (i + 1) % 8);
  BitUnpacker u0(0);
  // Width 0 returns before touching the data, so an empty stream and any index will do.
  EXPECT_EQ(u0.get(1000, {}), 0u);
}

TEST(BitPackerTest, WidthFunctionAndReaderWidths) {
  EXPECT_EQ(compute_num_bits(0), 0);
  EXPECT_EQ(compute_num_bits(1), 1);
  EXPECT_EQ(compute_num_bits(255), 8);
  EXPECT_EQ(compute_num_bits((uint64_t{1} << 56) - 1), 56);
  // 2^56 needs 57 significant bits, which is no reader width, so it jumps to 64.
  EXPECT_EQ(compute_num_bits(uint64_t{1} << 56), 64);
  try {
    BitUnpacker bad(57);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
  EXPECT_NO_THROW(BitUnpacker(56));
  EXPECT_NO_THROW(BitUnpacker(64));
}

TEST(BitPackerTest, AllWidthsAgreeWithReference) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> widths;
  for (uint8_t w = 0; w <= 56; ++w) widths.push_back(w);
  widths.push_back(64);
  for (uint8_t w : widths) {
    SCOPED_TRACE(int{w});
    const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    // At least 300 values leave room for ranges with an entrance, several 32-value blocks and a
    // tail.
    const uint32_t n = 300 + static_cast<uint32_t>(rng() % 100);
    std::vector<uint64_t> values(n);
    for (auto& v : values) v = rng() & mask;
    std::vector<uint8_t> data = pack(values, w);
    ASSERT_EQ(data.size(), (uint64_t{n} * w + 7) / 8);
    BitUnpacker u(w);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(u.get(i, data), values[i]) << i;
      ASSERT_EQ(reference_get(data, i, w), values[i]) << i;
    }
    for (int round = 0; round < 20; ++round) {
      uint32_t first = static_cast<uint32_t>(rng() % n) | 1;  // odd start offsets
      // If n is odd and the draw is n - 1, setting the low bit gives n, so it is pulled back to
      // the last index.
      if (first >= n) first = n - 1;
      // last can equal first, giving an empty range, or reach n, which exercises decoding at the
      // very end of the data.
      uint32_t last = first + static_cast<uint32_t>(rng() % (n - first + 1));
      uint64_t a = rng() & mask, b = rng() & mask;
      if (round % 5 == 0) b = a;  // single-value ranges
      uint64_t lo = std::min(a, b), hi = std::max(a, b);
      // An upper bound beyond 32 bits checks that narrow widths cap it and still match.
      if (round % 7 == 0) hi = ~uint64_t{0};
      std::vector<uint32_t> expected;
      for (uint32_t i = first; i < last; ++i) {
        if (values[i] >= lo && values[i] <= hi) expected.push_back(i);
      }
      std::vector<uint32_t> got = {12345};  // replaced, not appended to
      u.get_ids_for_value_range(lo, hi, first, last, data, got);
      ASSERT_EQ(got, expected) << first << ".." << last;
    }
  }
}

TEST(BitPackerTest, RangeEdges) {
  std::vector<uint64_t> values(200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 17;
  std::vector<uint8_t> data = pack(values, 5);
  BitUnpacker u(5);
  std::vector<uint32_t> out = {1, 2};
  // An empty index range must also clear what out held before.
  u.get_ids_for_value_range(0, 100, 50, 50, data, out);
  EXPECT_TRUE(out.empty());
  // 100 values from 3, with a lower bound above the u32 range: nothing for widths <= 32.
  u.get_ids_for_value_range(uint64_t{1} << 32, ~uint64_t{0}, 3, 103, data, out);
  EXPECT_TRUE(out.empty());
  // The value 16 occurs at 16, 33, 50, 67, 84 and 101 within these rows.
  u.get_ids_for_value_range(16, 16, 3, 103, data, out);
  std::vector<uint32_t> expected;
  for (uint32_t i = 3; i < 103; ++i) {
    if (values[i] == 16) expected.push_back(i);
  }
  EXPECT_EQ(out, expected);

  // Width 40 compares in full 64-bit arithmetic.
  std::vector<uint64_t> wide = {uint64_t{1} << 33, 5, (uint64_t{1} << 39) + 1};
  std::vector<uint8_t> wide_data = pack(wide, 40);
  BitUnpacker u40(40);
  u40.get_ids_for_value_range(uint64_t{1} << 32, ~uint64_t{0}, 0, 3, wide_data, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2}));

  std::vector<uint32_t> batch(10);
  // Reading up to index 205 at width 5 needs 129 bytes, and the data has 125.
  EXPECT_THROW(u.get_batch_u32s(195, data, batch), kovadb::AssertionFailure);
}

TEST(BitPackerTest, SlowPathAtTheEnd) {
  std::vector<uint64_t> values = {3, 1000, 77};
  std::vector<uint8_t> data = pack(values, 11);  // 33 bits in 5 bytes
  ASSERT_EQ(data.size(), 5u);
  BitUnpacker u(11);
  // Value 2 starts at bit 22, so byte 2 with shift 6. Only three bytes remain there, too few for
  // the 8-byte load.
  EXPECT_EQ(u.get(2, data), 77u);
  EXPECT_EQ(u.get(1, data), 1000u);
}

}  // namespace
}  // namespace brennox::bitpacker
