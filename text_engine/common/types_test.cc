/*
 * Holds the shared value types and the bit sets to literal expected values: text forms,
 * truncation, JSON names, path segments, range bounds and the serialised bitset layout. Each test
 * builds its own values, and no state passes between tests. The serialisation test writes through
 * BitSet and reads the bytes back through ReadOnlyBitSet, which ties both sides to one layout. Bad
 * input shows up in two ways: as an error value for precision names and codes, and as a thrown
 * AssertionFailure for bitsets.
 */
#include "text_engine/common/types.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text_engine/common/bitset.h"

namespace brennox::common {
namespace {

TEST(ByteCountTest, DebugText) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // Below 1000 the count is printed whole; from there on it is scaled by a power of 1000 and shown
  // with two decimals, so 1,234,567 becomes 1.23 MB.
  const Case cases[] = {{0, "0 B"},
                        {999, "999 B"},
                        {1000, "1.00 KB"},
                        {1500, "1.50 KB"},
                        {1'234'567, "1.23 MB"},
                        {1'234'567'890, "1.23 GB"},
                        {5'000'000'000'000, "5.00 TB"},
                        {2'000'000'000'000'000, "2.00 PB"}};
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.debug_string(), c.text);
}

TEST(DateTimeTest, DebugTextAndTruncation) {
  EXPECT_EQ(DateTime::from_timestamp_nanos(0).debug_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'500'000'000).debug_string(), "1970-01-01T00:00:01.5Z");
  // One nanosecond before the epoch belongs to the previous day, so the text needs flooring
  // division; rounding toward zero would put it in second 0 of 1970.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1).debug_string(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(DateTime::from_timestamp_nanos(951'782'400'000'000'000).debug_string(),
            "2000-02-29T00:00:00Z");

  // Truncation goes toward zero, unlike the flooring in the text form: minus 1.5 s becomes minus 1
  // s, not minus 2 s.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1'500'000'000)
                .truncate(DateTimePrecision::kSeconds)
                .into_timestamp_nanos(),
            -1'000'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'999'999'999)
                .truncate(DateTimePrecision::kMilliseconds)
                .into_timestamp_nanos(),
            1'999'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'999'999'999)
                .truncate(DateTimePrecision::kMicroseconds)
                .into_timestamp_nanos(),
            1'999'999'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(7)
                .truncate(DateTimePrecision::kNanoseconds)
                .into_timestamp_nanos(),
            7);

  // 2000-02-29T01:00:00+01:00 is midnight UTC.
  EXPECT_EQ(DateTime::from_utc(2000, 2, 29, 1, 0, 0, 5, 3600).into_timestamp_nanos(),
            951'782'400'000'000'005);
  EXPECT_EQ(DateTime::from_utc(1969, 12, 31, 23, 59, 59, 0, 0).into_timestamp_nanos(),
            -1'000'000'000);
}

TEST(DateTimePrecisionTest, JsonForms) {
  for (auto p : {DateTimePrecision::kSeconds, DateTimePrecision::kMilliseconds,
                 DateTimePrecision::kMicroseconds, DateTimePrecision::kNanoseconds}) {
    EXPECT_EQ(date_time_precision_from_name(json_name(p)).value(), p);
  }
  EXPECT_EQ(debug_name(DateTimePrecision::kMicroseconds), "Microseconds");
  auto bad = date_time_precision_from_name("minutes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown variant `minutes`, expected one of `seconds`, `milliseconds`, "
            "`microseconds`, `nanoseconds`");
  // Codes 0 to 3 are accepted, so 4 is the first one refused; a boolean is neither a name nor a
  // code and gets a different message.
  EXPECT_EQ(date_time_precision_from_json(nlohmann::json(2)).value(),
            DateTimePrecision::kMicroseconds);
  EXPECT_NE(
      date_time_precision_from_json(nlohmann::json(4)).error().find("variant index 0 <= i < 4"),
      std::string::npos);
  EXPECT_NE(date_time_precision_from_json(nlohmann::json(true)).error().find("variant identifier"),
            std::string::npos);
}

TEST(JsonPathWriterTest, SegmentsAndDots) {
  JsonPathWriter expanded(true);
  expanded.push("a");
  expanded.push("b.c");
  // The literal is split because a hex escape takes in every hex digit after it: \x01 directly
  // followed by b would be read as one longer escape.
  EXPECT_EQ(expanded.as_str(), std::string("a\x01"
                                           "b\x01"
                                           "c"));

  JsonPathWriter plain;
  plain.push("a");
  plain.push("b.c");
  EXPECT_EQ(plain.as_str(), std::string("a\x01"
                                        "b.c"));
  // A pop removes what one push added, here the whole "b.c" and the separator before it, not just
  // the part after the dot.
  plain.pop();
  EXPECT_EQ(plain.as_str(), "a");
  plain.pop();
  EXPECT_EQ(plain.as_str(), "");
  plain.pop();
  EXPECT_EQ(plain.as_str(), "");
}

TEST(BoundsRangeTest, CopyAndDebugText) {
  BoundsRange<std::string> r{Bound<std::string>::included("a"), Bound<std::string>::unbounded()};
  BoundsRange<std::string> copy = r;
  EXPECT_EQ(copy, r);
  auto show = [](const std::string& s) { return "\"" + s + "\""; };
  EXPECT_EQ(copy.debug_string(show),
            "BoundsRange { lower_bound: Included(\"a\"), upper_bound: Unbounded }");
  copy.upper_bound = Bound<std::string>::excluded("z");
  EXPECT_EQ(copy.debug_string(show),
            "BoundsRange { lower_bound: Included(\"a\"), upper_bound: Excluded(\"z\") }");

  // map_bound keeps each kind and maps both values with one function.
  auto sizes = copy.map_bound([](const std::string& s) { return s.size() + 10; });
  // Each string has one character, so both sides map to 1 + 10 = 11 and differ only in their kind.
  EXPECT_EQ(sizes.lower_bound, Bound<size_t>::included(11));
  EXPECT_EQ(sizes.upper_bound, Bound<size_t>::excluded(11));
  // Equality compares the stored value as well as the kind, so an unbounded result must carry a
  // default value; map_bound returns one without calling the function.
  EXPECT_EQ(r.map_bound([](const std::string& s) { return s + s; }).upper_bound,
            Bound<std::string>::unbounded());
}

TEST(BitSetTest, SerialisedFormAndIteration) {
  BitSet s = BitSet::with_max_value(70);
  s.insert(3);
  s.insert(69);
  EXPECT_EQ(s.len(), 2u);
  std::vector<uint8_t> bytes = s.serialize_to_vec();
  // A four-byte max_value comes first, then whole 64-bit words: 70 values need two words, or 16
  // bytes.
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
  // The first word takes 64 of the 70 values, and the remaining six are the low bits of the
  // second: 0x3F.
  EXPECT_EQ(full.tinyset(1).bits, 0x3Fu);
  EXPECT_THROW((void)full.tinyset(2), kovadb::AssertionFailure);
  // 128 fills its last word exactly. The remainder 128 % 64 is 0, which must mean a full word here
  // and not an empty one.
  EXPECT_EQ(BitSet::with_max_value_and_full(128).tinyset(1).bits, ~uint64_t{0});

  BitSet sparse = BitSet::with_max_value(1000);
  sparse.insert(700);
  EXPECT_EQ(sparse.first_non_empty_bucket(0), 700u / 64);
  // The search starts at the given bucket: value 700 sits in bucket 10, so starting at 11 finds
  // nothing.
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
  // 2^32 - 1 values round up to 2^26 words; adding 63 before the division in 32 bits would wrap
  // around.
  EXPECT_EQ(s.num_buckets(), uint32_t{1} << 26);
  s.insert(kMax - 1);
  EXPECT_TRUE(s.contains(kMax - 1));
  EXPECT_EQ(s.first_non_empty_bucket(0), (kMax - 1) / 64);

  BitSet full = BitSet::with_max_value_and_full(kMax - 62);  // 2^32 - 63: one bit in the last word
  EXPECT_EQ(full.num_buckets(), uint32_t{1} << 26);
  EXPECT_EQ(full.len(), uint64_t{kMax - 62});
  // The words before the last cover 2^32 - 64 values, which leaves one value, bit 0, for the last
  // word.
  EXPECT_EQ(full.tinyset((uint32_t{1} << 26) - 1).bits, 1u);
}

TEST(BitSetTest, MalformedSerialisedForms) {
  // Three bytes are too few for the four-byte max_value.
  EXPECT_THROW((void)ReadOnlyBitSet::open(SharedBytes(std::vector<uint8_t>{1, 0, 0})),
               kovadb::AssertionFailure);
  // Here the max_value is complete, but the five bytes after it are not a whole number of 8-byte
  // words.
  try {
    (void)ReadOnlyBitSet::open(SharedBytes(std::vector<uint8_t>(4 + 5, 0)));
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_NE(std::string(e.what()).find("left == right"), std::string::npos);
  }
}

}  // namespace
}  // namespace brennox::common
