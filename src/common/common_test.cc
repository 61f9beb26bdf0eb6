/*
 * Tests for the helpers in src/common, each on hand-checked values at the edges where behaviour
 * changes. The Result tests run through three small functions that return, forward and convert an
 * error. The codec and set tests write bytes, read them back, then cut or alter them and expect a
 * refusal. The set tests also compare bulk operations with a plain value-by-value model. The tests
 * share no state, so they can run in any order.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "src/common/crc32.h"
#include "src/common/error.h"
#include "src/common/float_order.h"
#include "src/common/release_memory.h"
#include "src/common/result.h"
#include "src/common/roaring.h"

namespace kovadb {
namespace {

Result<int, CoreError> parse_positive(int v) {
  if (v <= 0) return unexpected(CoreError("not positive"));
  return v;
}

// On failure the macro returns parse_positive's error from here, so the multiplication runs only
// on a positive x.
Result<int, CoreError> doubled(int v) {
  KOVA_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

Result<void, CoreError> from_io(bool fail) {
  if (fail) {
    // The inner error type differs from the function's, so KOVA_TRY has to go through CoreError's
    // implicit constructor, which keeps the IoError as the source.
    Result<void, IoError> r = unexpected(IoError(IoErrorKind::kWouldBlock, "locked", 11));
    KOVA_TRY(r);
  }
  return {};
}

TEST(ResultTest, PropagatesValuesAndErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "not positive");
  // Asking a failed Result for its value throws; the cast discards a result that is never
  // produced.
  EXPECT_THROW((void)bad.value(), AssertionFailure);

  EXPECT_TRUE(from_io(false).has_value());
  auto io = from_io(true);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().message(), "locked");
  ASSERT_NE(io.error().source<IoError>(), nullptr);
  EXPECT_EQ(io.error().source<IoError>()->os_errno(), 11);
  // The lookup is by the exact stored type, so the errno inside the IoError isn't found as an int.
  EXPECT_EQ(io.error().source<int>(), nullptr);
}

TEST(CheckTest, ThrowsWithExactMessage) {
  try {
    KOVA_CHECK(1 + 1 == 3, "arithmetic broke");
    // Reached only when the check fails to throw.
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "arithmetic broke");
  }
}

// A vector on PageAllocator keeps its values while it grows from heap blocks into mapped
// pages and back (every reallocation crosses or stays on one side of the mapping threshold).
TEST(HeapTest, PageAllocatedVectorKeepsValuesAcrossTheMappingThreshold) {
  std::vector<uint32_t, PageAllocator<uint32_t>> v;
  // Grows to 1,200,000 bytes of elements through repeated reallocation.
  for (uint32_t i = 0; i < 300000; ++i) v.push_back(i * 7u);
  v.resize(100);
  // resize alone keeps the large capacity; this asks for a move back to a small block.
  v.shrink_to_fit();
  // Grows again to 160,000 bytes; the first 100 elements must survive and the new ones hold 5.
  v.resize(40000, 5u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(v[i], i * 7u);
  EXPECT_EQ(v[39999], 5u);
  std::vector<uint32_t, PageAllocator<uint32_t>> copy = v;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), v.begin(), v.end()));
  release_free_heap();  // safe to call at any time
}

TEST(BytesTest, Leb128RoundTripAndBounds) {
  // Pairs straddle the points where the encoding gains a byte: 127 takes one and 128 two, 16383
  // two and 16384 three. UINT64_MAX takes the full ten.
  const std::vector<uint64_t> values = {0, 1, 127, 128, 300, 16383, 16384, UINT32_MAX, UINT64_MAX};
  for (uint64_t v : values) {
    std::vector<uint8_t> buf;
    append_leb128(buf, v);
    EXPECT_EQ(buf.size(), leb128_size(v));
    ByteReader r(buf);
    EXPECT_EQ(r.read_leb128(), v);
    EXPECT_TRUE(r.at_end());
    // Every truncation fails and leaves the position alone.
    for (size_t cut = 0; cut < buf.size(); ++cut) {
      ByteReader t(buf.data(), cut);
      EXPECT_FALSE(t.read_leb128().has_value());
      EXPECT_EQ(t.position(), 0u);
    }
  }
  // 300 = 0xAC 0x02.
  std::vector<uint8_t> b;
  // 300 is 2 * 128 + 44: the low group 44 gains the continuation bit and becomes 0xAC, then 2 ends
  // the number.
  append_leb128(b, 300);
  EXPECT_EQ(b, (std::vector<uint8_t>{0xAC, 0x02}));
  // Eleven continuation bytes, and a tenth byte with too many bits, are refused.
  std::vector<uint8_t> too_long(11, 0x80);
  EXPECT_FALSE(ByteReader(too_long).read_leb128().has_value());
  std::vector<uint8_t> overflow(9, 0xFF);
  // Nine bytes fill bits 0 to 62, leaving room for bit 63 alone; a 2 here would need bit 64.
  overflow.push_back(0x02);
  EXPECT_FALSE(ByteReader(overflow).read_leb128().has_value());
  std::vector<uint8_t> big;
  // 2^32 encodes in five bytes, so the value limit refuses it, not the length limit.
  append_leb128(big, uint64_t{1} << 32);
  EXPECT_FALSE(ByteReader(big).read_leb128_u32().has_value());
  // The extremes use the whole unsigned range: INT64_MIN maps to UINT64_MAX and INT64_MAX to
  // UINT64_MAX - 1.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) {
    std::vector<uint8_t> z;
    append_leb128_zigzag(z, v);
    EXPECT_EQ(ByteReader(z).read_leb128_zigzag(), v);
  }
}

TEST(BytesTest, FixedWidthLittleEndian) {
  std::vector<uint8_t> buf;
  append_le<uint32_t>(buf, 0x01020304u);
  append_le<uint16_t>(buf, 0xA0B0);
  append_le<float>(buf, 1.0f);
  // 1.0f has the bit pattern 0x3F800000, hence the last four bytes.
  EXPECT_EQ(buf, (std::vector<uint8_t>{4, 3, 2, 1, 0xB0, 0xA0, 0, 0, 0x80, 0x3F}));
  ByteReader r(buf);
  EXPECT_EQ(r.read_le<uint32_t>(), 0x01020304u);
  EXPECT_EQ(r.read_le<uint16_t>(), 0xA0B0);
  EXPECT_EQ(r.read_le<float>(), 1.0f);
  EXPECT_FALSE(r.read_le<uint8_t>().has_value());
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  Crc32 c;
  // Splitting the input must not change the checksum, since each update continues from the
  // previous value.
  c.update("1234", 4);
  c.update("56789", 5);
  EXPECT_EQ(c.value(), 0xCBF43926u);
}

TEST(FloatOrderTest, NanAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(total_less(inf, nan));
  EXPECT_FALSE(total_less(nan, inf));
  EXPECT_EQ(total_compare(nan, nan), 0);
  EXPECT_EQ(total_compare(-0.0f, 0.0f), 0);
  EXPECT_TRUE(total_less(-inf, 1.0f));
  std::vector<float> v = {nan, 3, -1, nan, 2};
  // std::sort needs a strict weak ordering, which plain < doesn't give once NaN is mixed with
  // numbers.
  std::sort(v.begin(), v.end(), total_less<float>);
  EXPECT_EQ(v[0], -1);
  EXPECT_EQ(v[2], 3);
  EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));
}

TEST(FloatOrderTest, SaturatingCasts) {
  // NaN becomes 0, out-of-range values clamp to the nearest limit, and fractions are cut towards
  // zero.
  EXPECT_EQ(saturating_cast<uint8_t>(std::nanf("")), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(-3.5f), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(255.9f), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(1e9f), 255);
  // This float is 2^32, one past the limit. UINT32_MAX itself has no exact float form and would
  // round to the same number.
  EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0f), UINT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-1e20), INT32_MIN);
  EXPECT_EQ(saturating_cast<int64_t>(2.9), 2);
  EXPECT_EQ(saturating_cast<uint64_t>(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

TEST(SlotSetTest, SetOperationsAndPortableRoundTrip) {
  // The values differ in their high 16 bits (0, 1 and 61035), so they fall into three containers.
  SlotSet a = SlotSet::from_values(std::vector<uint32_t>{1, 5, 70000, 4000000000u});
  SlotSet b;
  b.insert(5);
  b.insert(6);
  EXPECT_EQ((a & b).to_vector(), (std::vector<uint32_t>{5}));
  EXPECT_EQ((a | b).cardinality(), 5u);
  EXPECT_EQ((a - b).to_vector(), (std::vector<uint32_t>{1, 70000, 4000000000u}));
  EXPECT_EQ((SlotSet::range(3, 8) - b).to_vector(), (std::vector<uint32_t>{3, 4, 7}));
  // The end is exclusive: 65530 to 65539 is ten values, crossing the container boundary at 65536.
  EXPECT_EQ(SlotSet::range(65530, 65540).cardinality(), 10u);
  EXPECT_TRUE(SlotSet::range(5, 5).empty());
  EXPECT_TRUE(a.remove(1));
  // The result tells whether the value was present, so a second removal reports false.
  EXPECT_FALSE(a.remove(1));
  EXPECT_EQ(a.min(), 5u);
  EXPECT_EQ(a.max(), 4000000000u);

  std::vector<uint8_t> bytes = a.serialize_portable();
  size_t used = 0;
  auto back = SlotSet::deserialize_portable(bytes, &used);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(used, bytes.size());
  EXPECT_TRUE(*back == a);
  // The empty set serialises to the portable header alone.
  EXPECT_EQ(SlotSet().serialize_portable(), (std::vector<uint8_t>{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
}

TEST(SlotSetTest, ForEachVisitsInOrderUntilTheCallbackStops) {
  const SlotSet a = SlotSet::from_values(std::vector<uint32_t>{70000, 1, 5, 4000000000u});
  // With four values in the set, a limit of 10 is never reached and the visit ends by itself.
  for (size_t stop_after : {size_t{1}, size_t{3}, size_t{10}}) {
    std::vector<uint32_t> seen;
    a.for_each([&](uint32_t v) {
      seen.push_back(v);
      // The value is recorded before the test, so the one that stops the visit is still in seen.
      return seen.size() < stop_after;
    });
    const std::vector<uint32_t> all = {1, 5, 70000, 4000000000u};
    EXPECT_EQ(seen,
              std::vector<uint32_t>(all.begin(), all.begin() + std::min(stop_after, all.size())));
  }
}

TEST(SlotSetTest, ForEachChunkHandsOverEveryValueInOrderAcrossContainers) {
  // Values in three containers (an array, a dense run and a high one), more than one chunk.
  std::vector<uint32_t> values;
  for (uint32_t v = 3; v < 1000; v += 7) values.push_back(v);
  for (uint32_t v = 65536; v < 65536 + 5000; ++v) values.push_back(v);
  values.push_back(4000000000u);
  const SlotSet a = SlotSet::from_values(values);
  std::vector<uint32_t> seen;
  size_t chunks = 0;
  a.for_each_chunk([&](std::span<const uint32_t> chunk) {
    EXPECT_LE(chunk.size(), SlotSet::kChunkValues);
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    ++chunks;
    return true;
  });
  EXPECT_EQ(seen, values);
  EXPECT_GT(chunks, 1u);
  // Stopping after the first chunk.
  seen.clear();
  a.for_each_chunk([&](std::span<const uint32_t> chunk) {
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    return false;
  });
  // The first chunk must be full, holding exactly kChunkValues of the 5144 values.
  EXPECT_EQ(seen, std::vector<uint32_t>(values.begin(), values.begin() + SlotSet::kChunkValues));
  SlotSet().for_each_chunk([](std::span<const uint32_t>) {
    ADD_FAILURE() << "no chunk of an empty set";
    return true;
  });
}

// The dense copy agrees with a value-by-value copy for every kind of container (a sparse array,
// a dense bitset, a run of consecutive values), sets and clears, and leaves out the values at
// or past the words' end.
TEST(SlotSetTest, AppliesToWordsLikeAValueByValueCopy) {
  std::vector<uint32_t> values;
  for (uint32_t v = 3; v < 1000; v += 7) values.push_back(v);           // array
  // Every third value gives 21846 in one container, well above the 4096 an array container may
  // hold.
  for (uint32_t v = 65536; v < 2 * 65536; v += 3) values.push_back(v);  // bitset
  values.push_back(200000);
  SlotSet set = SlotSet::from_values(values) | SlotSet::range(140000, 140200);  // a run
  set.insert(4000000000u);
  // The sizes end in different places: 1040 words cover 66560 values and stop inside the bitset,
  // 2188 cover 140032 and stop inside the run, and 3200 cover 204800, past everything but
  // 4000000000.
  for (size_t n_words : {size_t{0}, size_t{1}, size_t{1040}, size_t{2188}, size_t{3200}}) {
    SCOPED_TRACE(n_words);
    std::vector<uint64_t> expected(n_words, 0), words(n_words, 0);
    set.for_each([&](uint32_t v) {
      // The model drops values past the end itself, as apply_to_words is expected to.
      if (v < 64 * n_words) expected[v / 64] |= uint64_t{1} << (v % 64);
      return true;
    });
    set.apply_to_words(words, true);
    EXPECT_EQ(words, expected);
    // Clearing takes the same bits out of a full row and leaves the others.
    std::vector<uint64_t> full(n_words, ~uint64_t{0});
    set.apply_to_words(full, false);
    for (size_t w = 0; w < n_words; ++w) EXPECT_EQ(full[w], ~expected[w]) << w;
  }
}

TEST(SlotSetTest, RejectsDamagedBytes) {
  SlotSet a = SlotSet::from_values(std::vector<uint32_t>{1, 2, 3, 100000});
  std::vector<uint8_t> bytes = a.serialize_portable();
  // Every strict prefix must be refused, including the empty one.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(SlotSet::deserialize_portable({bytes.data(), cut}).has_value()) << cut;
  }
  std::vector<uint8_t> bad_magic = bytes;
  // Inverting one byte of the leading cookie leaves the rest intact, so the refusal comes from the
  // format check.
  bad_magic[0] ^= 0xFF;
  EXPECT_FALSE(SlotSet::deserialize_portable(bad_magic).has_value());
}

}  // namespace
}  // namespace kovadb
