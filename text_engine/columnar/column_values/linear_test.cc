/*
 * Exercises line fitting and both linear codecs, from exact stored bytes to full round trips. The
 * two helpers send values through the general column writer and loader, so most tests also cover
 * codec choice and the codec's dispatch on load. Lengths cluster around 512, where the linear
 * estimator gets its line and the blockwise codec starts a new block.
 */
#include "text_engine/columnar/column_values/linear.h"

#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

using Bytes8 = std::vector<uint8_t>;

// The candidate list limits the choice, so a list of one entry ties a test to that codec.
Bytes8 serialize(const std::vector<uint64_t>& values, std::span<const CodecType> candidates) {
  common::VecSink sink;
  auto r = serialize_u64_based_column_values(std::span<const uint64_t>(values), candidates, sink);
  KOVA_CHECK(r.has_value(), "serialisation failed");
  return sink.take();
}

std::shared_ptr<const ColumnValues<uint64_t>> load(Bytes8 blob) {
  auto r = load_u64_based_column_values<uint64_t>(SharedBytes(std::move(blob)));
  KOVA_CHECK(r.has_value(), "load failed");
  return *r;
}

const CodecType kBlockwiseOnly[] = {CodecType::kBlockwiseLinear};
const CodecType kLinearOnly[] = {CodecType::kLinear};

TEST(LineTest, TrainAndEval) {
  // Falling: the complement of 10 * 2^32, whose high half reads as -11.
  const std::vector<uint64_t> falling = {30, 20, 10};
  Line line = Line::train(falling);
  EXPECT_EQ(line.slope, ~(uint64_t{10} << 32));
  EXPECT_EQ(line.intercept, 30u);
  EXPECT_EQ(line.eval(1), 30u - 11);
  EXPECT_EQ(line.eval(2), 30u - 21);
  std::vector<uint64_t> residuals;
  for (uint32_t i = 0; i < 3; ++i) residuals.push_back(falling[i] - line.eval(i));
  // The candidates for the intercept are 30, 20 + 11 = 31 and 10 + 21 = 31, so 30 stays and the
  // rounding of the slope shows up as residuals of 1.
  EXPECT_EQ(residuals, (std::vector<uint64_t>{0, 1, 1}));

  const std::vector<uint64_t> single = {12345};
  // With one value there is no slope to fit; the zero line leaves the value itself as the
  // residual.
  EXPECT_EQ(Line::train(single), (Line{0, 0}));

  // A rise of 2^32 or more gets slope 0; the intercept still comes from the key rule, so
  // every residual is small and unsigned.
  const std::vector<uint64_t> steep = {5, 3, uint64_t{1} << 33};
  line = Line::train(steep);
  EXPECT_EQ(line.slope, 0u);
  // The value 3 lies 2 below the first and wins, while 2^33 lies above it and has a larger key.
  EXPECT_EQ(line.intercept, 3u);

  // Residuals of a wrapped fit stay non-negative modulo 2^64 relative to the smallest key.
  const std::vector<uint64_t> wrap = {~uint64_t{0} - 2, 0, 7, 1};
  // Last minus first wraps to 1 - (2^64 - 3) = 4, so this counts as a rise over 3 steps. The
  // intercept stays at the first value and the residuals are 0, 2, 8 and 1.
  line = Line::train(wrap);
  for (uint32_t i = 0; i < wrap.size(); ++i) EXPECT_LT(wrap[i] - line.eval(i), uint64_t{1} << 34);
}

TEST(LinearCodecTest, StartOffsetsGolden) {
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 1024; ++i) offsets.push_back(3 * i);
  Bytes8 blob = serialize(offsets, kOffsetCodecs);
  // The first 512 offsets rise by 1533 over 511 steps, a slope of exactly 3 * 2^32. The residuals
  // of all 1024 rows are then 0, the width is 0 and no packed data follows the width byte.
  EXPECT_EQ(blob, (Bytes8{0x01, 0x80, 0x83, 0x7F, 0x87, 0x00, 0x88, 0x00, 0x00, 0x00, 0x00, 0xB0,
                          0x80, 0x00}));
  auto column = load(blob);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(column->get_val(i), 3u * i);

  // Through the u32 iterable of the offset writers.
  std::vector<uint32_t> offsets32(offsets.begin(), offsets.end());
  SpanIterable<uint32_t> iterable(offsets32);
  common::VecSink sink;
  ASSERT_TRUE(serialize_u64_based_column_values(iterable, kOffsetCodecs, sink).has_value());
  // The input's integer type must not affect the stored bytes.
  EXPECT_EQ(sink.buffer(), blob);
}

TEST(LinearCodecTest, EstimateNeeds512Values) {
  for (uint32_t n : {0u, 1u, 511u, 512u, 700u}) {
    LinearCodecEstimator e;
    StatsCollector stats;
    for (uint64_t i = 0; i < n; ++i) {
      e.collect(10 * i + (i % 3));
      stats.collect(10 * i + (i % 3));
    }
    // Below 512 values there is no line to adjust, and finalize leaves the estimator as it is.
    e.finalize();
    EXPECT_EQ(e.estimate(stats.stats()).has_value(), n >= 512) << n;
  }
  // A noisy ramp round-trips through the linear codec.
  std::vector<uint64_t> values;
  // The ramp falls by 17 a row with noise from 0 to 60, and rows from 512 on lie outside the block
  // that trained the line, so the width has to cover their drift too.
  for (uint64_t i = 0; i < 1500; ++i) values.push_back(1'000'000 - 17 * i + (i * 7919) % 61);
  auto column = load(serialize(values, kLinearOnly));
  std::vector<uint64_t> back(values.size());
  column->get_range(0, back);
  EXPECT_EQ(back, values);
}

TEST(BlockwiseLinearCodecTest, Golden) {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 1000; ++i) values.push_back(1000 + 7 * i);
  Bytes8 blob = serialize(values, kDefaultCodecs);
  // Normalising by minimum 1000 and gcd 7 turns row i into i, so both blocks have slope 2^32 and
  // residuals of 0. The intercepts are 0 and 512; the second needs one more byte, giving records
  // of 7 and 8 bytes and a stored length of 15.
  EXPECT_EQ(blob, (Bytes8{0x02, 0x68, 0x87, 0x87, 0x67, 0x87, 0x68, 0x87,  //
                          0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00,        //
                          0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x00,  //
                          0x0F, 0x00, 0x00, 0x00}));
  BlockwiseLinearEstimator e;
  StatsCollector stats;
  for (uint64_t v : values) {
    e.collect(v);
    stats.collect(v);
  }
  e.finalize();
  // The gcd 7 promises 2 bits per row, or 250 bytes for 1000 rows. That exceeds the estimated
  // size, so the result is held at 0.
  EXPECT_EQ(e.estimate(stats.stats()), uint64_t{0});

  // The gcd's gain, floor(log2 gcd) * rows / 8 truncated: 0, 2, ..., 198 estimate
  // 4 + 7 + 4 bytes minus 12.
  BlockwiseLinearEstimator e2;
  StatsCollector stats2;
  for (uint64_t i = 0; i < 100; ++i) {
    e2.collect(2 * i);
    stats2.collect(2 * i);
  }
  e2.finalize();
  EXPECT_EQ(e2.estimate(stats2.stats()), uint64_t{3});
  auto column = load(blob);
  // Row 600 is position 88 of the second block: 512 + 88 = 600, and 1000 + 7 * 600 = 5200.
  EXPECT_EQ(column->get_val(600), 5200u);
  EXPECT_EQ(column->get_val(999), 1000u + 7 * 999);
}

TEST(BlockwiseLinearCodecTest, BlockCounts) {
  // The counts give no block, a block of one row, one row short of a full block, a full block, and
  // one row more than one and two full blocks.
  for (uint32_t n : {0u, 1u, 511u, 512u, 513u, 1025u}) {
    std::vector<uint64_t> values;
    // Squares modulo 1000 do not follow a line, so the longer columns have residuals to pack and
    // block offsets that matter.
    for (uint64_t i = 0; i < n; ++i) values.push_back(i * i % 1000);
    Bytes8 blob = serialize(values, kBlockwiseOnly);
    uint32_t meta_len;
    std::memcpy(&meta_len, blob.data() + blob.size() - 4, 4);
    const size_t blocks = (n + 511) / 512;
    // Each record here: slope, intercept and width.
    SharedBytes meta(Bytes8(blob.end() - 4 - meta_len, blob.end() - 4));
    size_t records = 0;
    while (!meta.empty()) {
      ASSERT_TRUE(Line::deserialize(meta).has_value());
      // Skips the width byte, which follows the line in each record but is not part of it.
      meta.advance(1);
      ++records;
    }
    EXPECT_EQ(records, blocks) << n;
    if (n == 0) {
      // An empty column stores no record, just a length of 0; the block its reader needs is added
      // on load.
      EXPECT_EQ(blob, (Bytes8{0x02, 0x80, 0x81, 0x80, 0x80, 0, 0, 0, 0}));
    }
    auto column = load(blob);
    std::vector<uint64_t> back(n);
    column->get_range(0, back);
    EXPECT_EQ(back, values) << n;
  }
}

TEST(LinearCodecsTest, RangeSearchAppendsAndClampsRows) {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 600; ++i) values.push_back(5 * i + i % 4);
  for (auto candidates :
       {std::span<const CodecType>(kBlockwiseOnly), std::span<const CodecType>(kLinearOnly)}) {
    auto column = load(serialize(values, candidates));
    // The entry already present shows that the search appends and does not clear the list.
    std::vector<uint32_t> hits = {7};
    // Row 597 holds 2986, below the bound of 2990, while rows 598 and 599 hold 2992 and 2998. The
    // row range ends far past the 600 rows and must be cut to them.
    column->get_row_ids_for_value_range({5 * 598, ~uint64_t{0}}, {590, 5000}, hits);
    EXPECT_EQ(hits, (std::vector<uint32_t>{7, 598, 599}));
    // A range whose lower bound exceeds its upper bound matches nothing, so the count stays at 3.
    column->get_row_ids_for_value_range({10, 5}, {0, 600}, hits);
    EXPECT_EQ(hits.size(), 3u);
  }
}

}  // namespace
}  // namespace brennox::columnar
