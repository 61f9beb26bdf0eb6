/*
 * Checks the bit sets against hand-computed words: a round trip through the serialised form, full
 * and sparse sets, sizes near the u32 limit, and byte strings that open must refuse.
 */
#include "text_engine/common/bitset.h"

#include <limits>

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(BitSetTest, SerialisedFormAndIteration) {
  BitSet s = BitSet::with_max_value(70);
  s.insert(3);
  s.insert(69);
  EXPECT_EQ(s.len(), 2u);
  std::vector<uint8_t> bytes = s.serialize_to_vec();
  // 70 values need two words, so the size is the 4-byte max_value plus 16 bytes.
  ASSERT_EQ(bytes.size(), 4u + 16u);
  EXPECT_EQ(bytes[0], 70);
  ReadOnlyBitSet ro = ReadOnlyBitSet::open(SharedBytes(bytes));
  EXPECT_EQ(ro.max_value(), 70u);
  EXPECT_EQ(ro.values(), (std::vector<uint32_t>{3, 69}));
  EXPECT_EQ(ro.num_set_bits(), 2u);
  EXPECT_TRUE(ro.contains(69));
  EXPECT_FALSE(ro.contains(4));

  // A set bit 71 in the same words is beyond max_value and never yielded.
  bytes[4 + 8] |= 1 << 7;  // value 71 = word 1, bit 7
  ReadOnlyBitSet beyond = ReadOnlyBitSet::open(SharedBytes(bytes));
  EXPECT_EQ(beyond.values(), (std::vector<uint32_t>{3, 69}));
  EXPECT_FALSE(beyond.contains(71));
}

TEST(BitSetTest, FullSetAndBuckets) {
  BitSet full = BitSet::with_max_value_and_full(70);
  EXPECT_EQ(full.len(), 70u);
  EXPECT_EQ(full.tinyset(0).bits, ~uint64_t{0});
  EXPECT_EQ(full.tinyset(1).bits, 0x3Fu);
  EXPECT_THROW((void)full.tinyset(2), kovadb::AssertionFailure);
  // 128 is a multiple of 64, so the last word stays full instead of being masked.
  EXPECT_EQ(BitSet::with_max_value_and_full(128).tinyset(1).bits, ~uint64_t{0});

  BitSet sparse = BitSet::with_max_value(1000);
  sparse.insert(700);
  EXPECT_EQ(sparse.first_non_empty_bucket(0), 700u / 64);
  // 700 / 64 is 10, so this search starts at bucket 11, just past the only occupied one.
  EXPECT_EQ(sparse.first_non_empty_bucket(700 / 64 + 1), std::nullopt);
  sparse.remove(700);
  EXPECT_EQ(sparse.len(), 0u);

  TinySet t;
  t.insert_mut(5);
  t.insert_mut(1);
  EXPECT_EQ(t.pop_lowest(), 1u);
  EXPECT_EQ(t.pop_lowest(), 5u);
  EXPECT_EQ(t.pop_lowest(), std::nullopt);
}

// Sets near the top of the u32 range: 2^26 words, half a gigabyte each.
TEST(SlowBitSetTest, LargestMaxValues) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  BitSet s = BitSet::with_max_value(kMax);
  // (2^32 - 1 + 63) / 64 rounds down to 2^26.
  EXPECT_EQ(s.num_buckets(), uint32_t{1} << 26);
  s.insert(kMax - 1);
  EXPECT_TRUE(s.contains(kMax - 1));
  EXPECT_EQ(s.first_non_empty_bucket(0), (kMax - 1) / 64);

  // Adding 63 to this max_value gives exactly 2^32, which would wrap to 0 in 32-bit arithmetic and
  // leave the set without words.
  BitSet full = BitSet::with_max_value_and_full(kMax - 62);  // 2^32 - 63: one bit in the last word
  EXPECT_EQ(full.num_buckets(), uint32_t{1} << 26);
  EXPECT_EQ(full.len(), uint64_t{kMax - 62});
  EXPECT_EQ(full.tinyset((uint32_t{1} << 26) - 1).bits, 1u);
}

TEST(BitSetTest, MalformedSerialisedForms) {
  // Three bytes are too few for the 4-byte max_value, so the split itself fails.
  EXPECT_THROW((void)ReadOnlyBitSet::open(SharedBytes(std::vector<uint8_t>{1, 0, 0})),
               kovadb::AssertionFailure);
  // The header is complete here, but the 5 bytes after it are not a whole word, which reaches the
  // explicit remainder check and its message.
  try {
    (void)ReadOnlyBitSet::open(SharedBytes(std::vector<uint8_t>(4 + 5, 0)));
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_NE(std::string(e.what()).find("left == right"), std::string::npos);
  }
}

}  // namespace
}  // namespace brennox::common
