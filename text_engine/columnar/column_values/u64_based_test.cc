/*
 * Pins the behaviour of column blobs with hand-made cases: statistics, division, exact bytes,
 * range search, codec choice and load errors. The helpers wrap one write or one load each, and
 * serialize uses the default candidates unless told otherwise, so a test that needs a certain
 * codec narrows the list. Helpers that expect success stop on failure, while load_error turns the
 * outcome into text for comparison.
 */
#include "text_engine/columnar/column_values/u64_based.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"

namespace brennox::columnar {
namespace {

std::vector<uint8_t> serialize(const std::vector<uint64_t>& values,
                               std::span<const CodecType> candidates = kDefaultCodecs) {
  common::VecSink sink;
  auto r = serialize_u64_based_column_values(std::span<const uint64_t>(values), candidates, sink);
  KOVA_CHECK(r.has_value(), "serialisation failed");
  return sink.take();
}

std::shared_ptr<const ColumnValues<uint64_t>> load(std::vector<uint8_t> blob) {
  auto r = load_u64_based_column_values<uint64_t>(SharedBytes(std::move(blob)));
  KOVA_CHECK(r.has_value(), "load failed");
  return *r;
}

std::string load_error(std::vector<uint8_t> blob) {
  auto r = load_u64_based_column_values<uint64_t>(SharedBytes(std::move(blob)));
  // The word for success matches none of the expected messages, so a damaged blob that loads shows
  // up as a mismatch.
  return r.has_value() ? "loaded" : r.error().message();
}

std::vector<uint64_t> all_values(const ColumnValues<uint64_t>& c) {
  // The output must have its full size beforehand, because get_range fills the span it is given.
  std::vector<uint64_t> out(c.num_vals());
  c.get_range(0, out);
  return out;
}

using Bytes8 = std::vector<uint8_t>;

TEST(ColumnStatsTest, GcdOfDifferences) {
  // The expected statistics are gcd, minimum, maximum and row count. The gcd is that of the
  // differences, not of the values: 10, 4, 16 differ by 6 and 12, which gives 6. With no
  // differences, as in an empty or constant column, it is 1 and not 0, since loading refuses a gcd
  // of 0. In the last case the offsets are 2, 6 and 7 times 2^39, so 2^39 remains.
  const struct {
    std::vector<uint64_t> values;
    ColumnStats stats;
  } cases[] = {
      {{}, {1, 0, 0, 0}},
      {{7, 7, 7}, {1, 7, 7, 3}},
      {{10, 4, 16}, {6, 4, 16, 3}},
      {{5, 15, 25}, {10, 5, 25, 3}},
      {{12, 18, 30, 6}, {6, 6, 30, 4}},
      {{1000, 1004, 1006}, {2, 1000, 1006, 3}},
      {{0, ~uint64_t{0}}, {~uint64_t{0}, 0, ~uint64_t{0}, 2}},
      {{3, 3 + (uint64_t{1} << 40), 3 + 3 * (uint64_t{1} << 40), 3 + 7 * (uint64_t{1} << 39)},
       {uint64_t{1} << 39, 3, 3 + 7 * (uint64_t{1} << 39), 4}},
  };
  for (const auto& c : cases) {
    StatsCollector collector;
    for (uint64_t v : c.values) collector.collect(v);
    EXPECT_EQ(collector.stats(), c.stats) << c.values.size();
  }
}

TEST(DividerTest, ExactDivisionAndDivisibility) {
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{6}, uint64_t{7},
                     uint64_t{1} << 40, uint64_t{12345678901}, ~uint64_t{0}}) {
    DividerU64 div(d);
    for (uint64_t q : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{1} << 20}) {
      // Skips products that do not fit in 64 bits; for the largest divisor only the quotients 0
      // and 1 remain.
      if (d != 0 && q > ~uint64_t{0} / d) continue;
      EXPECT_EQ(div.divide_exact(q * d), q);
      EXPECT_TRUE(div.divides(q * d));
      // A divisor of 1 divides everything, and the largest divisor times 1 plus 1 wraps to 0,
      // which every divisor divides, so neither can serve as a counterexample.
      if (d > 1 && q * d + 1 != 0) {
        EXPECT_FALSE(div.divides(q * d + 1)) << d << " " << q;
      }
    }
  }
}

TEST(BitpackedCodecTest, GoldenBlobs) {
  // Values are stored as (value - minimum) / gcd: 5, 15, 25 become 0, 1, 2 and 10, 4, 16 become 1,
  // 0, 2. Three equal values leave nothing to pack, so their blob is a byte shorter than the other
  // two of three rows.
  const struct {
    std::vector<uint64_t> values;
    Bytes8 blob;
  } cases[] = {
      {{}, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {{5, 15, 25}, {0x00, 0x85, 0x8A, 0x82, 0x83, 0x24}},
      {{10, 4, 16}, {0x00, 0x84, 0x86, 0x82, 0x83, 0x21}},
      {{7, 7, 7}, {0x00, 0x87, 0x81, 0x80, 0x83}},
  };
  for (const auto& c : cases) {
    Bytes8 blob = serialize(c.values);
    EXPECT_EQ(blob, c.blob) << c.values.size();
    auto column = load(blob);
    EXPECT_EQ(all_values(*column), c.values);
  }
  // Reads a single row through get_val, where the loop above reads through get_range.
  EXPECT_EQ(load(serialize({5, 15, 25}))->get_val(1), 15u);
}

TEST(BitpackedCodecTest, AmplitudeOf2To56IsPackedAtWidth64) {
  // The 3 brings the gcd down to 1, so the full difference of 2^56 has to be packed. It needs 57
  // bits but takes 64, hence 3 values of 8 bytes make 24.
  const std::vector<uint64_t> values = {0, uint64_t{1} << 56, 3};
  // The span covers only the first default codec, so bit-packing is certain.
  Bytes8 blob = serialize(values, std::span<const CodecType>(kDefaultCodecs, 1));
  // Codec::load expects the blob without its codec byte, which the column loader would normally
  // strip.
  auto reader = BitpackedCodec::load(SharedBytes(Bytes8(blob.begin() + 1, blob.end())));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->unpacker().num_bits(), 64);
  EXPECT_EQ(reader->data().size(), 24u);
  EXPECT_EQ(all_values(*load(blob)), values);
}

TEST(BitpackedCodecTest, RangeSearchMapsIntoPackedValuesAndReplacesHits) {
  // min 100, max 190, gcd 10.
  auto column = load(serialize({100, 110, 190, 120, 130, 110, 150}));
  // Bounds between stored steps move inwards: 101 to 129 becomes 1 to 2 in units of 10 above 100,
  // so 110 and 120 match in rows 1, 3 and 5. Ranges wholly outside the column and reversed ones
  // find nothing, and the widest range finds every row.
  const struct {
    uint64_t lo, hi;
    std::vector<uint32_t> hits;
  } cases[] = {
      {101, 129, {1, 3, 5}},
      {0, 99, {}},
      {200, 300, {}},
      {129, 101, {}},
      {0, ~uint64_t{0}, {0, 1, 2, 3, 4, 5, 6}},
      {110, 110, {1, 5}},
      {190, 500, {2}},
  };
  for (const auto& c : cases) {
    // The leftover entry shows that a search replaces the contents of the vector and does not
    // append to them.
    std::vector<uint32_t> hits = {99};
    column->get_row_ids_for_value_range({c.lo, c.hi}, {0, 7}, hits);
    EXPECT_EQ(hits, c.hits) << c.lo << ".." << c.hi;
  }
  std::vector<uint32_t> hits;
  // The row range ends far past the 7 rows and is cut off there; row numbers in the result count
  // from the start of the column, not of the range.
  column->get_row_ids_for_value_range({100, 190}, {2, 1000}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
}

TEST(CodecChoiceTest, TieGoesToTheEarlierCandidate) {
  // No values: bit-packed 4 bytes, blockwise 8; 600 equal values: both estimates are 7 + 4
  // against 7 + 0 + 4 + 7 (bit-packed wins); a ramp prefers blockwise.
  EXPECT_EQ(serialize({})[0], 0);
  std::vector<uint64_t> ramp;
  for (uint64_t i = 0; i < 2000; ++i) ramp.push_back(i * i / 7 + 3 * i);
  EXPECT_EQ(serialize(ramp)[0], 2);

  // Equal estimates: search a few families of columns for a tie.
  for (uint64_t g : {1u, 2u, 4u, 16u, 1024u}) {
    for (uint32_t n = 1; n < 1200; ++n) {
      std::vector<uint64_t> values(n);
      // A slow ramp with a jitter of 0 to 4 steps, scaled by g: row 4 gives (148 % 5 + 4 / 3) * g
      // = 4g.
      for (uint32_t i = 0; i < n; ++i) values[i] = g * ((i * 37) % 5 + i / 3);
      StatsCollector sc;
      BitpackedCodecEstimator bp;
      BlockwiseLinearEstimator bl;
      for (uint64_t v : values) {
        // Only the blockwise estimator is fed values and finalised; the bit-packed one has to get
        // its estimate from the statistics alone.
        sc.collect(v);
        bl.collect(v);
      }
      bl.finalize();
      if (bp.estimate(sc.stats()) == bl.estimate(sc.stats())) {
        EXPECT_EQ(serialize(values)[0], 0) << n;
        // The reversed list proves that position decides a tie and not the number of the codec.
        const CodecType reversed[] = {CodecType::kBlockwiseLinear, CodecType::kBitpacked};
        EXPECT_EQ(serialize(values, reversed)[0], 2) << n;
        return;
      }
    }
  }
  // Without a tie nothing above would have tested the rule, so the search coming up empty counts
  // as a failure.
  FAIL() << "no tie found";
}

TEST(CodecChoiceTest, NoEstimateIsAnErrorAndWritesNothing) {
  common::VecSink sink;
  // Three values are too few for the linear codec, so the only candidate gives no estimate.
  const CodecType linear_only[] = {CodecType::kLinear};
  std::vector<uint64_t> values = {1, 2, 3};
  auto r = serialize_u64_based_column_values(std::span<const uint64_t>(values), linear_only, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No available applicable codec.");
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidData);
  EXPECT_TRUE(sink.buffer().empty());
}

TEST(LoadTest, CraftedBlobErrors) {
  // The codec byte is checked before anything else, so a case aimed at the statistics or the body
  // needs valid bytes in front of the damaged place, or an earlier check answers with its own
  // message.
  const struct {
    Bytes8 blob;
    std::string error;
  } cases[] = {
      {{}, "Failed to read codec type"},
      {{0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {{0xFF}, "Failed to read codec type"},
      {{0x00, 0x85, 0x80, 0x82, 0x83, 0x24}, "GCD of 0 is forbidden"},
      {{0x00, 0x85, 0x8A, 0x82}, "Reach end of buffer while reading VInt"},
      {{0x00}, "Reach end of buffer while reading VInt"},
      {{0x00, 0x85, 0x8A, 0x82, 0x83}, "Column values body is too short"},
      {{0x00, 0x80, 0x81, 0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0xFF},
       "Column values body is too short"},
      // Linear: the width byte missing, a width of 60 and one of 65.
      {{0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, "failed to fill whole buffer"},
      {{0x01, 0x80, 0x81, 0x80, 0x80, 0x80}, "Reach end of buffer while reading VInt"},
      {{0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 60}, "Invalid bit width 60 in column values"},
      {{0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 65}, "Invalid bit width 65 in column values"},
      {{0x01, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 8}, "Column values body is too short"},
      // Blockwise: too short for the length field, a length beyond the body, a missing block
      // record, a bad width, residuals beyond the data.
      {{0x02, 0x80, 0x81, 0x80, 0x80, 0x00, 0x00}, "Blockwise linear body is too short"},
      {{0x02, 0x80, 0x81, 0x80, 0x80, 0x05, 0x00, 0x00, 0x00},
       "Blockwise linear metadata length exceeds the body"},
      {{0x02, 0x80, 0x81, 0x80, 0x81, 0x00, 0x00, 0x00, 0x00},
       "Reach end of buffer while reading VInt"},
      {{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x02, 0x00, 0x00, 0x00},
       "failed to fill whole buffer"},
      {{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 58, 0x03, 0x00, 0x00, 0x00},
       "Invalid bit width 58 in column values"},
      {{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x08, 0x03, 0x00, 0x00, 0x00},
       "Column values body is too short"},
  };
  for (const auto& c : cases) {
    // Several cases share a message, so the bytes are printed to tell which one failed.
    EXPECT_EQ(load_error(c.blob), c.error) << ::testing::PrintToString(c.blob);
  }
}

}  // namespace
}  // namespace brennox::columnar
