// Random columns through every codec and the typed views, checked against plain scans, and
// damaged blobs, which must fail to load or read inside their bytes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_values/compact_space.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

using Bytes8 = std::vector<uint8_t>;
using Rng = std::mt19937_64;

// The check on the result means callers must pass a list with at least one applicable codec. A
// list holding just the linear one needs 512 or more values, which is why the tests below skip
// shorter columns for it.
Bytes8 serialize(const std::vector<uint64_t>& values, std::span<const CodecType> candidates) {
  common::VecSink sink;
  auto r = serialize_u64_based_column_values(std::span<const uint64_t>(values), candidates, sink);
  KOVA_CHECK(r.has_value(), "serialisation failed");
  return sink.take();
}

// Repeats the first pass of the writer for one codec: the statistics and the estimator both see
// the values in row order, and finalize comes before estimate. The writer feeds its estimators in
// chunks through collect_all while this feeds single values, so comparing the choice also checks
// that both ways agree.
std::optional<uint64_t> estimate_of(CodecType codec, const std::vector<uint64_t>& values) {
  StatsCollector stats;
  auto e = make_estimator(codec);
  for (uint64_t v : values) {
    stats.collect(v);
    e->collect(v);
  }
  e->finalize();
  return e->estimate(stats.stats());
}

enum class Kind { kU64, kI64, kF64, kBool, kDate };

// The kind decides through which typed view check_typed reads the column; the values stay in u64
// form, so expected and actual are compared there.
struct Column {
  Kind kind;
  std::vector<uint64_t> internal;  // values already mapped to u64
};

Column random_column(Rng& rng) {
  std::uniform_int_distribution<int> rows_dist(0, 5000);
  const uint32_t n = static_cast<uint32_t>(rows_dist(rng));
  Column c{Kind::kU64, {}};
  c.internal.reserve(n);
  // Both ends are inclusive, and lo must not exceed hi.
  auto u = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  // The draw has nine outcomes and seven numbered cases, so 7 and 8 both land in the default
  // branch and doubles come up twice as often as any other shape.
  switch (u(0, 8)) {
    case 0: {  // constant
      const uint64_t v = rng();
      c.internal.assign(n, v);
      break;
    }
    case 1: {  // multiples of a gcd above a base
      // The exponent is drawn first and the divisor below that power of two second, so small
      // divisors appear as well as ones near 2^40.
      const uint64_t gcd = u(1, uint64_t{1} << u(1, 40));
      // Shifting by a random amount varies the magnitude: a shift of 63 leaves 0 or 1, a shift of
      // 0 keeps the full range. A sum past 2^64 wraps, which still gives a valid column, just
      // without the common divisor.
      const uint64_t base = rng() >> u(0, 63);
      const uint64_t spread = u(1, 1000);
      for (uint32_t i = 0; i < n; ++i) c.internal.push_back(base + gcd * u(0, spread));
      break;
    }
    case 2: {  // noisy ramp, rising or falling, sometimes with gcd-scaled steps
      const uint64_t start = rng() >> u(1, 63);
      const uint64_t step = u(0, 1000);
      const uint64_t noise = u(0, 1) ? 0 : u(1, 1 << 12);
      const bool falling = u(0, 1);
      const uint64_t scale = u(0, 2) == 0 ? u(2, 64) : 1;
      for (uint32_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps, so a falling ramp may jump from near zero to near the
        // maximum: start 10 and step 4 give 2^64 - 2 at row 3. Such jumps are valid input too.
        uint64_t v = falling ? start - step * i : start + step * i;
        v += noise ? u(0, noise) : 0;
        // Scaling after the noise is added keeps each value a multiple of the scale, as long as
        // the product does not wrap.
        c.internal.push_back(v * scale);
      }
      break;
    }
    case 3:  // full range
      for (uint32_t i = 0; i < n; ++i) c.internal.push_back(rng());
      break;
    case 5: {  // booleans
      c.kind = Kind::kBool;
      // With one_in at 1 the draw can only be 1, so the whole column is true; at 10 about a tenth
      // of the rows are.
      const uint64_t one_in = u(1, 10);
      for (uint32_t i = 0; i < n; ++i) c.internal.push_back(u(1, one_in) == 1 ? 1 : 0);
      break;
    }
    case 6: {  // dates around 1970, whole seconds or nanoseconds
      c.kind = Kind::kDate;
      const int64_t unit = u(0, 1) ? 1'000'000'000 : 1;
      // The base lies within 2^30 on either side of zero, so dates before 1970 occur. Even in
      // whole seconds the largest product is about 1.07e18 nanoseconds, well inside int64_t.
      const int64_t base = static_cast<int64_t>(u(0, 1u << 31)) - (1 << 30);
      for (uint32_t i = 0; i < n; ++i) {
        const int64_t nanos = (base + static_cast<int64_t>(u(0, 100'000))) * unit;
        c.internal.push_back(
            MonotonicallyMappableToU64<DateTime>::to_u64(DateTime::from_timestamp_nanos(nanos)));
      }
      break;
    }
    case 4: {  // negative and small i64
      c.kind = Kind::kI64;
      for (uint32_t i = 0; i < n; ++i) {
        // Values run from -1,000,000 to 10, so a column can cross zero, where the mapping to u64
        // has to keep the order of signed numbers.
        const int64_t v = -static_cast<int64_t>(u(0, 1'000'000)) + static_cast<int64_t>(u(0, 10));
        c.internal.push_back(MonotonicallyMappableToU64<int64_t>::to_u64(v));
      }
      break;
    }
    default: {  // f64 with signed zeros, infinities and NaNs among ordinary numbers
      c.kind = Kind::kF64;
      // The two NaNs differ in sign bit and payload, and the zeros differ in sign only. The round
      // trip has to keep these bit patterns, which a comparison of doubles could not show.
      const double specials[] = {0.0,
                                 -0.0,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::bit_cast<double>(uint64_t{0x7FF8000000000001}),
                                 std::bit_cast<double>(uint64_t{0xFFF0000000000123}),
                                 std::numeric_limits<double>::denorm_min()};
      const bool ramp = u(0, 1);
      for (uint32_t i = 0; i < n; ++i) {
        // About one row in ten is a special value. The others follow either a ramp from -100 in
        // steps of 0.25 or a whole number within 2^19 of zero, scaled by a power of two from 2^-20
        // to 2^20; the ramp flag is fixed for the column.
        double d = u(0, 9) == 0 ? specials[u(0, 6)]
                   : ramp       ? 0.25 * i - 100.0
                                : std::ldexp(static_cast<double>(u(0, 1 << 20)) - (1 << 19),
                                             static_cast<int>(u(0, 40)) - 20);
        c.internal.push_back(MonotonicallyMappableToU64<double>::to_u64(d));
      }
      break;
    }
  }
  return c;
}

// Rows of `rows` whose internal value lies in [lo, hi].
std::vector<uint32_t> scan(const std::vector<uint64_t>& v, uint64_t lo, uint64_t hi,
                           RowRange rows) {
  std::vector<uint32_t> out;
  // The end is clamped to the number of values, so a row range reaching past the column is cut
  // short and one starting past it gives nothing.
  for (uint32_t r = rows.start; r < std::min<uint64_t>(rows.end, v.size()); ++r) {
    // When lo is above hi no value passes both tests, so a reversed range is expected to find no
    // rows.
    if (lo <= v[r] && v[r] <= hi) out.push_back(r);
  }
  return out;
}

template <typename T>
void check_typed(const Column& c, const Bytes8& blob, Rng& rng) {
  using Map = MonotonicallyMappableToU64<T>;
  auto loaded = load_u64_based_column_values<T>(SharedBytes(Bytes8(blob)));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const ColumnValues<T>& col = **loaded;
  const auto& v = c.internal;
  ASSERT_EQ(col.num_vals(), v.size());
  for (uint32_t i = 0; i < v.size(); ++i) {
    ASSERT_EQ(Map::to_u64(col.get_val(i)), v[i]) << "row " << i << " codec " << int(blob[0]);
  }
  // On an empty vector min_element returns end, which must not be dereferenced.
  if (!v.empty()) {
    EXPECT_EQ(Map::to_u64(col.min_value()), *std::min_element(v.begin(), v.end()));
    EXPECT_EQ(Map::to_u64(col.max_value()), *std::max_element(v.begin(), v.end()));
  }
  for (int q = 0; q < 20; ++q) {
    uint64_t a, b;
    // Even queries take their bounds from stored values, so hits and exact boundaries are certain
    // to be tried; odd ones draw from all of u64 and may miss the column altogether.
    if (!v.empty() && q % 2 == 0) {
      a = v[rng() % v.size()];
      b = v[rng() % v.size()];
    } else {
      a = rng();
      b = rng();
    }
    // Queries 0, 5, 10 and 15 keep their bounds in drawn order, so some ranges stay reversed and
    // must come back empty.
    if (a > b && q % 5 != 0) std::swap(a, b);
    const uint32_t n = static_cast<uint32_t>(v.size());
    RowRange rows{0, n};
    // Every third query searches part of the rows. With n = 10 and start = 7 the end falls between
    // 7 and 10, so an empty row range is possible and the end never passes n.
    if (q % 3 == 1 && n > 0) {
      rows.start = static_cast<uint32_t>(rng() % n);
      rows.end = rows.start + static_cast<uint32_t>(rng() % (n - rows.start + 1));
    }
    std::vector<uint32_t> hits;
    const T lo = Map::from_u64(a);
    const T hi = Map::from_u64(b);
    col.get_row_ids_for_value_range({lo, hi}, rows, hits);
    // Bounds of types that are not bijective (bool) are searched as they read back.
    ASSERT_EQ(hits, scan(v, Map::to_u64(lo), Map::to_u64(hi), rows))
        << a << ".." << b << " codec " << int(blob[0]);
  }
}

// Writes each random column with both candidate lists, predicts the codec byte from separate
// estimates, and reads the blob back through the view of its kind. The fixed seed repeats the
// engine's sequence, but the standard leaves the distributions' algorithm open, so the columns may
// differ between standard libraries.
TEST(ColumnValuesPropertyTest, RandomColumnsRoundTripAndSearchLikeAScan) {
  Rng rng(20261215);
  for (int iter = 0; iter < 2000; ++iter) {
    const Column c = random_column(rng);
    for (std::span<const CodecType> candidates :
         {std::span<const CodecType>(kDefaultCodecs), std::span<const CodecType>(kOffsetCodecs)}) {
      const Bytes8 blob = serialize(c.internal, candidates);
      // The chosen codec has the smallest estimate, the earlier candidate on ties.
      std::optional<uint64_t> best;
      // Only a starting value: the blob was written, so at least one candidate gave an estimate
      // and the loop sets this again.
      CodecType chosen = candidates[0];
      for (CodecType codec : candidates) {
        std::optional<uint64_t> e = estimate_of(codec, c.internal);
        // The strict comparison keeps the first of two equal estimates, which is the tie rule of
        // the writer.
        if (e && (!best || *e < *best)) {
          best = e;
          chosen = codec;
        }
      }
      ASSERT_EQ(blob[0], static_cast<uint8_t>(chosen));
      switch (c.kind) {
        case Kind::kU64:
          check_typed<uint64_t>(c, blob, rng);
          break;
        case Kind::kI64:
          check_typed<int64_t>(c, blob, rng);
          break;
        case Kind::kF64:
          check_typed<double>(c, blob, rng);
          break;
        case Kind::kBool:
          check_typed<bool>(c, blob, rng);
          break;
        case Kind::kDate:
          check_typed<DateTime>(c, blob, rng);
          break;
      }
      // Stops at the first broken column; without it the loop would run on after a failure inside
      // check_typed.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Every codec alone (the linear one only from 512 values) decodes the same values.
    for (CodecType only : {CodecType::kBlockwiseLinear, CodecType::kLinear}) {
      // Below 512 values the linear codec gives no estimate, and serialize would fail its check
      // with no other candidate in the list.
      if (only == CodecType::kLinear && c.internal.size() < 512) continue;
      const CodecType list[] = {only};
      // The mapped values are stored as they are, so whatever the kind of the column they can be
      // read back as plain u64.
      check_typed<uint64_t>(Column{Kind::kU64, c.internal}, serialize(c.internal, list), rng);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Draws rows from a small pool of 128-bit values, so duplicates are common, then checks the
// compact-space reader against the values and a plain scan.
TEST(ColumnValuesPropertyTest, RandomU128SetsRoundTripAndSearchLikeAScan) {
  Rng rng(7);
  auto u128_rand = [&] { return (u128{rng()} << 64) | rng(); };
  for (int iter = 0; iter < 500; ++iter) {
    const size_t distinct = 1 + rng() % 40;
    std::vector<u128> pool;
    // Shape 0 keeps values below 50, shape 1 packs them within a million of a random base, and
    // shape 2 spreads them independently over the whole range.
    const int shape = static_cast<int>(rng() % 3);
    // The shift stays within 0 to 127, since shifting a 128-bit value by 128 is undefined.
    const u128 base = shape == 0 ? 0 : u128_rand() >> (rng() % 128);
    for (size_t i = 0; i < distinct; ++i) {
      if (shape == 2) {
        pool.push_back(u128_rand());
      } else {
        pool.push_back(base + (rng() % (shape == 0 ? 50 : 1'000'000)));
      }
    }
    // The largest value and zero are the ends of the range, where stepping to a neighbour would
    // wrap; each joins about one pool in ten.
    if (rng() % 10 == 0) pool.push_back(~u128{0});
    if (rng() % 10 == 0) pool.push_back(0);
    // May be 0, so the empty column is covered; the pool itself always holds at least one value.
    const size_t n = rng() % 3000;
    std::vector<u128> values;
    for (size_t i = 0; i < n; ++i) values.push_back(pool[rng() % pool.size()]);

    common::VecSink sink;
    ASSERT_TRUE(
        serialize_u128_based_column_values(std::span<const u128>(values), sink).has_value());
    SharedBytes bytes(sink.take());
    ASSERT_TRUE(U128Header::deserialize(bytes).has_value());
    auto d = CompactSpaceDecompressor::open(bytes);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_EQ(d->num_vals(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(d->get_val(i) == values[i]) << i;
    std::vector<u128> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (int q = 0; q < 20; ++q) {
      // Bounds come from stored values on some queries to hit exact edges; the n > 0 tests also
      // keep the modulo from dividing by zero.
      u128 lo = q % 2 == 0 && n > 0 ? sorted[rng() % n] : u128_rand() >> (rng() % 128);
      u128 hi = q % 3 == 0 && n > 0 ? sorted[rng() % n] : lo + (u128_rand() >> (rng() % 128));
      // The sum for hi can wrap: the maximum plus 5 becomes 4. Swapping turns that into the
      // ordered range from 4 to the maximum.
      if (hi < lo) std::swap(lo, hi);
      std::vector<uint32_t> expected;
      for (uint32_t r = 0; r < n; ++r) {
        if (lo <= values[r] && values[r] <= hi) expected.push_back(r);
      }
      std::vector<uint32_t> hits;
      d->get_row_ids_for_value_range({lo, hi}, {0, static_cast<uint32_t>(n)}, hits);
      ASSERT_EQ(hits, expected);
    }
  }
}

// Loads damaged blobs; whatever loads is read over its first rows and searched.
template <typename Load, typename Read>
void damage(const Bytes8& blob, Rng& rng, const Load& load, const Read& read) {
  // Tries each proper prefix, from no bytes to one byte short. A shortened blob is allowed to
  // load, so nothing here demands an error; one that loads must survive being read.
  for (size_t len = 0; len < blob.size(); ++len) {
    if (auto c = load(Bytes8(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(len)))) read(*c);
  }
  for (int i = 0; i < 300; ++i) {
    Bytes8 b = blob;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The mask is between 1 and 255, so each flip changes its byte, though two flips on the same
    // byte may cancel out. The blob must not be empty, as its size is the divisor.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (auto c = load(std::move(b))) read(*c);
  }
}

template <typename T>
void read_some(const ColumnValues<T>& c) {
  // The row count comes from a blob that may be damaged and can claim far more rows than were
  // written, so the reads are capped.
  const uint32_t n = std::min<uint32_t>(c.num_vals(), 3000);
  // Being volatile, the sink keeps the compiler from dropping reads whose results nobody checks.
  volatile uint64_t sink = 0;
  for (uint32_t i = 0; i < n; ++i) sink = sink + static_cast<uint64_t>(c.get_val(i));
  std::vector<uint32_t> hits;
  // Minimum and maximum may be damaged as well, so the number of hits is not compared with
  // anything.
  c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, n}, hits);
  sink = sink + hits.size();
}

TEST(ColumnValuesCorruptionTest, TruncatedAndFlippedBlobsFailOrReadInside) {
  Rng rng(99);
  std::vector<std::vector<uint64_t>> columns;
  columns.push_back({});
  columns.push_back({5, 15, 25});
  std::vector<uint64_t> ramp, noisy, wide;
  // 1300 rows are enough for the linear codec. The three columns are an exact line, a line whose
  // noise of up to 299 exceeds its step of 50, and values with no pattern.
  for (uint64_t i = 0; i < 1300; ++i) {
    ramp.push_back(1000 + 7 * i);
    noisy.push_back(50 * i + rng() % 300);
    wide.push_back(rng());
  }
  columns.push_back(ramp);
  columns.push_back(noisy);
  columns.push_back(wide);
  // One codec per list forces each reader to be exercised, whichever codec the estimates would
  // have picked.
  const CodecType lists[][1] = {
      {CodecType::kBitpacked}, {CodecType::kLinear}, {CodecType::kBlockwiseLinear}};
  for (const auto& values : columns) {
    for (const auto& list : lists) {
      if (list[0] == CodecType::kLinear && values.size() < 512) continue;
      damage(
          serialize(values, list), rng,
          [](Bytes8 b) -> std::shared_ptr<const ColumnValues<uint64_t>> {
            auto r = load_u64_based_column_values<uint64_t>(SharedBytes(std::move(b)));
            // A load error becomes a null pointer, which damage treats as a refused blob and
            // skips.
            return r.has_value() ? *r : nullptr;
          },
          [](const ColumnValues<uint64_t>& c) { read_some(c); });
    }
  }
  std::vector<u128> ips;
  // Up to five clusters less than 2000 wide, 2^100 apart, so the values fill only tiny parts of
  // the range they span.
  for (int i = 0; i < 700; ++i) ips.push_back((u128{rng() % 5} << 100) + rng() % 2000);
  for (const auto& set : {std::vector<u128>{}, std::vector<u128>{1, 2, 3}, ips}) {
    common::VecSink sink;
    ASSERT_TRUE(serialize_u128_based_column_values(std::span<const u128>(set), sink).has_value());
    // The same bytes are damaged twice: here for the reader that exposes compact u64 values, and
    // below for the one that returns addresses.
    damage(
        sink.buffer(), rng,
        [](Bytes8 b) -> std::shared_ptr<const ColumnValues<uint64_t>> {
          auto r = open_u128_as_compact_u64(SharedBytes(std::move(b)));
          return r.has_value() ? *r : nullptr;
        },
        [](const ColumnValues<uint64_t>& c) { read_some(c); });
    damage(
        sink.buffer(), rng,
        [](Bytes8 b) -> std::shared_ptr<const ColumnValues<Ipv6Addr>> {
          auto r = open_u128_mapped(SharedBytes(std::move(b)));
          return r.has_value() ? *r : nullptr;
        },
        [](const ColumnValues<Ipv6Addr>& c) {
          // Does the work of read_some for addresses, with the same cap on rows; the last octet
          // stands in for the cast to u64.
          const uint32_t n = std::min<uint32_t>(c.num_vals(), 3000);
          volatile uint8_t sink_byte = 0;
          for (uint32_t i = 0; i < n; ++i) sink_byte = sink_byte ^ c.get_val(i).octets[15];
          std::vector<uint32_t> hits;
          c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, n}, hits);
        });
  }
}

}  // namespace
}  // namespace brennox::columnar
