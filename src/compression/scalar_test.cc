/*
 * Tests the scalar quantiser along the path its data takes: parameters are trained from floats,
 * floats become byte codes, codes are multiplied in integer dot products, and those dots become
 * distance estimates. Expected values are mostly worked out by hand or by a naive loop and
 * compared exactly; only the last test allows a tolerance. The faster routes (contiguous training,
 * four dots at once, precomputed query terms) are held to the results of the plain ones. The tests
 * share no mutable state, and each std::mt19937 has a fixed seed, so they can run in any order.
 */
#include "src/compression/scalar.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/compression/code_dot.h"
#include "src/testing/temp_dir.h"

namespace kovadb::compression::scalar {
namespace {

using kovadb::testing::random_vectors;

// With scale 1 and offset 0 a code equals the float it stands for, so expected codes can be read
// straight off the inputs.
ScalarParams unit_params(uint64_t dims = 0) {
  ScalarParams p;
  p.dims = dims;
  p.scale = 1.0f;
  p.offset = 0.0f;
  return p;
}

TEST(ScalarTraining, SamplesEveryValueUpTo100000ThenByStride) {
  // Values count down with the flat position, so the sample's percentiles show which
  // positions were taken and that the sample was sorted.
  struct Case {
    size_t dims;
    // The 1st percentile, which training must return as the offset.
    float lo;
    float hi;
  };
  // Sorted, the sample is an ascending run, so each bound follows from its index. With 391 dims
  // the first 100000 values run from 100096 down to 97, so index 1000 holds 1097 and index 99000
  // holds 99097. With 1172 dims a stride of 3 capped at 100000 samples ends at value 35, so index
  // 1000 holds 35 + 3 * 1000 = 3035.
  const Case cases[] = {
      {390, 999.0f, 98842.0f},     // 99840 values: all of them, indices 998 and 98841
      {391, 1097.0f, 99097.0f},    // 100096 values: step 1, the first 100000
      {768, 97609.0f, 195609.0f},  // 196608 values: step 1, only the first 130.2 vectors
      {1172, 3035.0f, 297035.0f},  // 300032 values: step 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dims);
    const size_t total = 256 * c.dims;
    std::vector<std::vector<float>> vectors(256, std::vector<float>(c.dims));
    std::vector<float> flat(total);
    for (size_t p = 0; p < total; ++p) {
      // The largest total is 300032, below 2^24, so each value is exact as a float and the checks
      // below can use equality.
      flat[p] = static_cast<float>(total - p);
      vectors[p / c.dims][p % c.dims] = flat[p];
    }
    auto nested = ScalarParams::train_with_percentiles(vectors);
    auto contiguous = ScalarParams::train_with_percentiles_flat(flat, c.dims);
    ASSERT_TRUE(nested.has_value()) << nested.error();
    ASSERT_TRUE(contiguous.has_value()) << contiguous.error();
    EXPECT_EQ(nested->dims, c.dims);
    EXPECT_EQ(nested->offset, c.lo);
    EXPECT_EQ(nested->scale, (c.hi - c.lo) / 255.0f);
    EXPECT_EQ(contiguous->dims, nested->dims);
    EXPECT_EQ(contiguous->offset, nested->offset);
    EXPECT_EQ(contiguous->scale, nested->scale);
  }
}

TEST(ScalarTraining, PercentileIndicesOf256Values) {
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 256; ++i) vectors.push_back({static_cast<float>(i)});
  // Shuffled input makes the result depend on training sorting its sample. The indices are 1% and
  // 99% of 256 rounded down, 2 and 253, hence offset 2 and range 253 - 2 = 251.
  std::shuffle(vectors.begin(), vectors.end(), std::mt19937(3));
  auto params = ScalarParams::train_with_percentiles(vectors);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->offset, 2.0f);
  EXPECT_EQ(params->scale, 251.0f / 255.0f);
}

TEST(ScalarTraining, ConstantSampleQuantisesToMiddleCode) {
  for (float value : {0.0f, 1.0f, 3.0f, 100.0f}) {
    SCOPED_TRACE(value);
    std::vector<std::vector<float>> vectors(256, std::vector<float>(4, value));
    auto params = ScalarParams::train_with_percentiles(vectors);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->scale, 0.003921569f);
    EXPECT_EQ(params->offset, value - 0.5f);
    // The value sits 0.5 above the offset, which is 127.5 steps of 1/255. The float nearest 1/255
    // is slightly larger than 1/255, so the quotient falls just under 127.5 and rounds to 127, not
    // 128.
    EXPECT_EQ(params->quantize(vectors[0]), std::vector<uint8_t>(4, 127));
  }
}

TEST(ScalarTraining, Errors) {
  const std::string no_vectors = "Need at least one vector to train";
  const std::string unequal = "All vectors must have same dimensions";
  const std::string no_values = "Need at least one value to train";

  EXPECT_EQ(ScalarParams::train_with_percentiles({}).error(), no_vectors);
  std::vector<std::vector<float>> ragged = {{1, 2}, {1, 2}, {1}};
  EXPECT_EQ(ScalarParams::train_with_percentiles(ragged).error(), unequal);
  std::vector<std::vector<float>> empty_vectors(256);
  EXPECT_EQ(ScalarParams::train_with_percentiles(empty_vectors).error(), no_values);

  const std::vector<float> flat = {1, 2, 3};
  EXPECT_EQ(ScalarParams::train_with_percentiles_flat({}, 4).error(), no_vectors);
  EXPECT_EQ(ScalarParams::train_with_percentiles_flat(flat, 2).error(), unequal);
  // The zero check has to come before the multiple-of-dims check, since a remainder by 0 is
  // undefined.
  EXPECT_EQ(ScalarParams::train_with_percentiles_flat(flat, 0).error(), no_values);
  // Both faults apply here, and dims 0 wins over the empty input.
  EXPECT_EQ(ScalarParams::train_with_percentiles_flat({}, 0).error(), no_values);
}

TEST(ScalarTraining, NanInTheDataDoesNotBreakTraining) {
  std::vector<std::vector<float>> vectors;
  // Half of the 512 values are NaN. Index 5 (1% of 512, rounded down) holds 5 only if the numbers
  // are sorted ahead of them; a plain less-than is not a valid sort order once NaN is present.
  for (int i = 0; i < 256; ++i) vectors.push_back({static_cast<float>(i), std::nanf("")});
  auto params = ScalarParams::train_with_percentiles(vectors);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->offset, 5.0f);  // NaNs sort last: the 1st percentile is a number
}

TEST(ScalarQuantize, RoundsHalfAwayFromZeroAndClampsWithoutUndefinedBehaviour) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    uint8_t code;
  };
  // The inputs 2.5, 0.5 and 254.5 tell this rounding from half-to-even, which would give 2, 0 and
  // 254. NaN and the infinities must be dealt with before the cast, because converting an
  // out-of-range float to an integer is undefined.
  const Case cases[] = {
      {2.5f, 3},  {1.5f, 2},  {0.5f, 1},          {2.4999998f, 2}, {254.5f, 255},
      {0.0f, 0},  {-0.4f, 0}, {-1e30f, 0},        {1e30f, 255},    {255.0f, 255},
      {inf, 255}, {-inf, 0},  {std::nanf(""), 0},
  };
  const ScalarParams p = unit_params(1);
  for (const Case& c : cases) {
    EXPECT_EQ(p.quantize_value(c.x, 1.0f), c.code) << c.x;
  }
  // An offset far away and a huge reciprocal overflow to infinity: clamped, not wrapped.
  ScalarParams tiny = unit_params(2);
  // The reciprocal, about 1e38, is still finite; it is the product with 1e30 that passes the float
  // maximum of about 3.4e38.
  tiny.scale = 1e-38f;
  tiny.offset = -1.0f;
  EXPECT_EQ(tiny.quantize(std::vector<float>{1e30f, -1e30f}), (std::vector<uint8_t>{255, 0}));
}

TEST(ScalarQuantize, DequantiseMultipliesAndAddsSeparately) {
  ScalarParams p;
  p.scale = 1.0f / 3.0f;  // 3 * scale = 1 + 2^-25, which rounds to 1 before the add
  p.offset = -1.0f;
  // A fused multiply-add would keep the 2^-25 and return about 3e-8 instead of 0.
  EXPECT_EQ(p.dequantize_value(3), 0.0f);
  EXPECT_EQ(p.dequantize(std::vector<uint8_t>{0, 3}), (std::vector<float>{-1.0f, 0.0f}));
}

TEST(ScalarQuantize, PreparedQueryFields) {
  const ScalarParams p = unit_params(3);
  const std::vector<float> q = {1.0f, 2.5f, 300.0f};
  const PreparedQuery prepared = PreparedQuery::make(p, q);
  EXPECT_EQ(prepared.codes, (std::vector<uint8_t>{1, 3, 255}));
  EXPECT_EQ(prepared.code_sum, 259u);
  // The norm comes from the float query, not its codes: 2.5 adds 6.25 rather than 9, and 300 adds
  // 90000 although its code is clamped to 255.
  EXPECT_EQ(prepared.norm, 1.0f + 6.25f + 90000.0f);
  // The sign bit is tested because -0.0 == 0.0 would let either zero pass.
  EXPECT_TRUE(std::signbit(PreparedQuery::make(p, {}).norm));  // sum starts at -0.0
}

TEST(CodeDot, MatchesNaiveSumModulo2To32) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> a(70001), b(70001);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(byte(rng));
    b[i] = static_cast<uint8_t>(byte(rng));
  }
  std::uniform_int_distribution<size_t> len(0, 400);
  for (int iter = 0; iter < 200; ++iter) {
    // The first 130 rounds cover each length from 0 to 129, so each possible tail after a vector
    // block of up to 64 bytes occurs; later rounds draw lengths up to 400.
    const size_t n = iter < 130 ? static_cast<size_t>(iter) : len(rng);
    const size_t shift = static_cast<size_t>(iter % 3);  // unaligned starts
    uint64_t want = 0;
    for (size_t i = 0; i < n; ++i) want += uint64_t{a[i + shift]} * b[i];
    EXPECT_EQ(code_dot(a.data() + shift, b.data(), n), static_cast<uint32_t>(want)) << n;
  }
  // 70000 * 255 * 255 exceeds 2^32: the sum wraps.
  std::vector<uint8_t> full(70000, 255);
  // The full sum is 4551750000, so the expected result is that minus 2^32, 256782704.
  EXPECT_EQ(code_dot(full.data(), full.data(), full.size()),
            static_cast<uint32_t>(uint64_t{70000} * 65025));
  EXPECT_EQ(code_sum(full), 70000u * 255u);
}

// The four-at-once kernel (dispatched and portable) gives each array's own code dot, over
// lengths around the 16-byte blocks and 0, unaligned starts and sums that wrap.
TEST(CodeDot, FourAtOnceMatchesOneAtATime) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(0, 255);
  const size_t max_n = 70001;
  std::vector<uint8_t> a(max_n + 6);  // room for the shifted starts below
  std::vector<std::vector<uint8_t>> b(4, std::vector<uint8_t>(max_n + 6));
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(byte(rng));
    for (auto& bk : b) bk[i] = static_cast<uint8_t>(byte(rng));
  }
  std::fill(b[3].begin(), b[3].end(), 255);  // with a near 255, the large sums wrap
  for (size_t n : {0, 1, 3, 15, 16, 17, 31, 33, 63, 64, 65, 127, 128, 129, 384, 385, 70001}) {
    for (size_t shift : {0, 1, 3}) {
      // The arrays get different shifts, so a kernel can't rely on them sharing an alignment. The
      // largest, 2 * 3 = 6, sets the padding of the buffers.
      const uint8_t* bs[4] = {b[0].data() + shift, b[1].data() + 2 * shift, b[2].data(),
                              b[3].data() + shift};
      // Nonzero starting values show that the kernels overwrite out instead of adding to it, even
      // at n = 0, where each result must be 0.
      uint32_t got[4] = {1, 2, 3, 4};
      uint32_t portable[4] = {5, 6, 7, 8};
      code_dot_x4_kernel()(a.data() + shift, bs, n, got);
      internal::code_dot_x4_portable(a.data() + shift, bs, n, portable);
      for (size_t k = 0; k < 4; ++k) {
        // The single dot serves as the reference here; the test above checks it against a naive
        // sum.
        const uint32_t want = code_dot(a.data() + shift, bs[k], n);
        EXPECT_EQ(got[k], want) << n << " " << shift << " " << k;
        EXPECT_EQ(portable[k], want) << n << " " << shift << " " << k;
        EXPECT_EQ(code_dot_kernel()(a.data() + shift, bs[k], n), want);
      }
    }
  }
}

// Terms worked out once per query give sq8_distance's bits for every stored vector, at
// lengths 0 and odd ones, for offsets of either sign and sums that wrap.
TEST(Sq8Distance, QueryTermsGiveTheSameBits) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> real(-3.0f, 3.0f);
  for (size_t dims : {0, 1, 7, 16, 33, 128, 383}) {
    for (int round = 0; round < 4; ++round) {
      ScalarParams params;
      params.dims = dims;
      // The small addend keeps the scale above zero whatever is drawn.
      params.scale = std::abs(real(rng)) / 255.0f + 1e-6f;
      params.offset = real(rng);
      PreparedQuery q;
      q.codes.resize(dims);
      for (auto& c : q.codes) c = static_cast<uint8_t>(byte(rng));
      q.norm = std::abs(real(rng)) * static_cast<float>(dims);
      // 0xFFFFFF00 is 2^32 - 256, so a stored code sum of 300 wraps to 44, while 200 gives a total
      // that reads as -56 once taken as signed. Both routes must treat it alike.
      q.code_sum = round == 3 ? 0xFFFFFF00u : code_sum(q.codes);
      // The terms borrow q.codes, so q must not be resized or destroyed while t is in use.
      const Sq8QueryTerms t = Sq8QueryTerms::make(params, q);
      for (int v = 0; v < 8; ++v) {
        std::vector<uint8_t> codes(dims);
        for (auto& c : codes) c = static_cast<uint8_t>(byte(rng));
        const float norm = dequantized_norm(params, codes);
        const uint32_t sum = code_sum(codes);
        const float want = sq8_distance(params, q, codes.data(), norm, sum);
        const float got = t.from_dot(t.dot(t.codes, codes.data(), t.dims), norm, sum);
        // Comparing bits also tells -0.0 from 0.0, which float equality does not.
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
            << dims << " " << round << " " << v;
      }
    }
  }
}

// The estimate is |q|^2 + |v'|^2 - 2 <q', v'>, with q' and v' the dequantised query and
// vector: one integer dot product per pair instead of float work per component.
TEST(Sq8Distance, MatchesTheDequantisedExpansion) {
  const size_t dims = 96;
  auto data = random_vectors(300, dims, 21);
  // Training sees only the first 256 vectors, so queries 260 and 299 were not in the sample and
  // may hold values outside the trained range.
  auto params = ScalarParams::train_with_percentiles(std::span(data).first(256));
  ASSERT_TRUE(params.has_value());
  for (size_t qi : {0, 7, 260, 299}) {
    const PreparedQuery q = PreparedQuery::make(*params, data[qi]);
    for (size_t vi : {0, 7, 100, 299}) {
      const std::vector<uint8_t> codes = params->quantize(data[vi]);
      const std::vector<float> deq = params->dequantize(codes);
      const std::vector<float> deq_q = params->dequantize(q.codes);
      const float got =
          sq8_distance(*params, q, codes.data(), dequantized_norm(*params, codes), code_sum(codes));
      long double want = 0;
      long double scale = 0;
      for (size_t j = 0; j < dims; ++j) {
        const long double qj = data[qi][j];
        // The query's own square uses its floats, while the cross term uses its dequantised form.
        // A vector against itself therefore gives |q|^2 - |q'|^2, which need not be 0.
        want += qj * qj + static_cast<long double>(deq[j]) * deq[j] - 2.0L * deq_q[j] * deq[j];
        scale += static_cast<long double>(data[qi][j]) * data[qi][j] + deq[j] * deq[j];
      }
      // The tolerance follows the size of the two norms, not the distance: for qi == vi the terms
      // nearly cancel, and a bound relative to the result would be far too tight.
      EXPECT_NEAR(got, want, 1e-5 * scale) << qi << " " << vi;
    }
  }
}

}  // namespace
}  // namespace kovadb::compression::scalar
