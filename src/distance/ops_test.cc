/*
 * Checks the distance kernels in two ways: against a long double sum within a rounding bound, and
 * bit for bit against a scalar model of the summation order. Most tests loop over the builds this
 * processor can run and over a shared list of lengths, with seeded random vectors so that failures
 * repeat. The dispatched calls are held to the same bits as the named builds. The last tests cover
 * the cosine, negated dot and metric functions built on top.
 */
#include "src/distance/ops.h"

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"

namespace kovadb::distance {
namespace {

using kovadb::testing::random_vectors;

// Chosen around the boundaries of the summation order: 0 to 3 take the short path, 4 is the first
// full group, 15, 16 and 17 straddle one block, and 64 is four whole blocks.
constexpr size_t kFixedLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 15, 16, 17, 64};

// Never empty, since the portable build is always available.
std::vector<KernelBuild> available_builds() {
  std::vector<KernelBuild> builds;
  for (KernelBuild b : {KernelBuild::kPortable, KernelBuild::kAvx2, KernelBuild::kAvx512}) {
    if (build_available(b)) builds.push_back(b);
  }
  return builds;
}

// Returns 73 lengths: the 13 fixed ones and 60 drawn up to 2000. The generator is seeded anew on
// each call, so every test sees the same list.
std::vector<size_t> test_lengths() {
  std::vector<size_t> lengths(std::begin(kFixedLengths), std::end(kFixedLengths));
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> len(0, 2000);
  for (int i = 0; i < 60; ++i) lengths.push_back(len(rng));
  return lengths;
}

// The two fields part ways when terms cancel: for a = (1, 1) and b = (1, -1) the value is 0 but
// the magnitude is 2, and the allowed error must scale with the latter.
struct Reference {
  long double value;
  long double magnitude;  // sum of |term|, which bounds the rounding error
};

Reference reference(const std::vector<float>& a, const std::vector<float>& b, bool squared) {
  Reference r{0.0L, 0.0L};
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast comes before the subtraction, so the difference is taken in long double and not
    // first rounded to float.
    long double d = squared ? static_cast<long double>(a[i]) - b[i] : 0.0L;
    long double t = squared ? d * d : static_cast<long double>(a[i]) * b[i];
    r.value += t;
    r.magnitude += std::fabs(t);
  }
  return r;
}

// The documented summation order, written per element: element i of the grouped part goes
// to accumulator (group mod 4) inside full blocks of 16 and to accumulator 0 after them.
float ordered_oracle(const std::vector<float>& a, const std::vector<float>& b, bool squared) {
  const size_t n = a.size();
  // The product and the addition are rounded once, together; a separate multiply and add could
  // differ in the last bit.
  auto term = [&](size_t i, float acc) {
    if (!squared) return std::fma(a[i], b[i], acc);
    const float d = a[i] - b[i];
    return std::fma(d, d, acc);
  };
  // Short arrays use a plain multiply and add. The sum starts at -0.0 because adding it leaves
  // every value unchanged, including the sign of a zero.
  if (n < 4) {
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      const float d = a[i] - b[i];
      const float p = squared ? d * d : a[i] * b[i];
      s = s + p;
    }
    return s;
  }
  float acc[4][4] = {};
  // For n = 23, grouped is 20 and in_blocks is 16: elements 0 to 15 spread over the four
  // accumulators, 16 to 19 go to accumulator 0, and 20 to 22 are left for the tail loop.
  const size_t grouped = n / 4 * 4;
  const size_t in_blocks = n / 16 * 16;
  for (size_t i = 0; i < grouped; ++i) {
    // Element 6, for example, is in group 1 and lane 2, so inside a block it lands in acc[1][2].
    const size_t j = i < in_blocks ? (i / 4) % 4 : 0;
    acc[j][i % 4] = term(i, acc[j][i % 4]);
  }
  float lane[4];
  // The parentheses are part of the contract: float addition is not associative, so another
  // grouping of the accumulators could change the low bits.
  for (int l = 0; l < 4; ++l) lane[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  float s = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  // The leftover elements are fused onto the already reduced sum, not into a lane.
  for (size_t i = grouped; i < n; ++i) s = term(i, s);
  return s;
}

TEST(DistanceKernels, AgreeWithLongDoubleReference) {
  uint64_t seed = 1;
  for (size_t n : test_lengths()) {
    auto v = random_vectors(2, n, seed++);
    const Reference dot_ref = reference(v[0], v[1], false);
    const Reference l2_ref = reference(v[0], v[1], true);
    // The allowance grows with the number of roundings: for n = 2 it is 4 * 2^-23 of the summed
    // magnitudes. The tiny constant added below keeps the bound above zero when all terms are
    // zero.
    const long double slack = (n + 2) * std::ldexp(1.0L, -23);
    for (KernelBuild build : available_builds()) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " build=" << kernel_build_name(build));
      const float dot = dot_product_with(build, v[0], v[1]);
      const float l2 = l2_distance_squared_with(build, v[0], v[1]);
      EXPECT_LE(std::fabs(dot - dot_ref.value), slack * dot_ref.magnitude + 1e-30L);
      EXPECT_LE(std::fabs(l2 - l2_ref.value), slack * l2_ref.magnitude + 1e-30L);
      if (n == 0) {
        // Compares by value, so the -0.0 of an empty sum passes as well.
        EXPECT_EQ(dot, 0.0f);
        EXPECT_EQ(l2, 0.0f);
      }
    }
  }
}

TEST(DistanceKernels, EveryBuildFollowsTheDocumentedOrderBitForBit) {
  uint64_t seed = 100;
  for (size_t n : test_lengths()) {
    // A wide spread of magnitudes makes any change of order visible in the low bits.
    auto v = random_vectors(2, n, seed++, -1000.0f, 1000.0f);
    for (size_t i = 0; i < n; i += 3) v[0][i] *= 1e-4f;
    // Comparing the bit patterns also tells -0.0 from +0.0, which a float comparison treats as
    // equal.
    const uint32_t want_dot = std::bit_cast<uint32_t>(ordered_oracle(v[0], v[1], false));
    const uint32_t want_l2 = std::bit_cast<uint32_t>(ordered_oracle(v[0], v[1], true));
    for (KernelBuild build : available_builds()) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " build=" << kernel_build_name(build));
      EXPECT_EQ(std::bit_cast<uint32_t>(dot_product_with(build, v[0], v[1])), want_dot);
      EXPECT_EQ(std::bit_cast<uint32_t>(l2_distance_squared_with(build, v[0], v[1])), want_l2);
    }
    // The dispatched calls must match too, whichever build was chosen.
    EXPECT_EQ(std::bit_cast<uint32_t>(dot_product(v[0], v[1])), want_dot);
    EXPECT_EQ(std::bit_cast<uint32_t>(l2_distance_squared(v[0], v[1])), want_l2);
    EXPECT_EQ(std::bit_cast<uint32_t>(norm_squared(v[0])),
              std::bit_cast<uint32_t>(dot_product(v[0], v[0])));
  }
}

// The four-at-once kernels give, for each array, the bits of the single kernel (and so of the
// documented order), in every build and through the dispatcher.
TEST(DistanceKernels, FourAtOnceMatchesSingleCallsBitForBit) {
  uint64_t seed = 300;
  for (size_t n : test_lengths()) {
    auto v = random_vectors(5, n, seed++, -1000.0f, 1000.0f);
    for (size_t i = 0; i < n; i += 3) v[0][i] *= 1e-4f;
    // v[0] is the shared first operand and the other four vectors are its partners. The pointers
    // stay valid because v is not resized afterwards.
    const float* others[4] = {v[1].data(), v[2].data(), v[3].data(), v[4].data()};
    uint32_t want_dot[4];
    uint32_t want_l2[4];
    for (size_t j = 0; j < 4; ++j) {
      want_dot[j] = std::bit_cast<uint32_t>(ordered_oracle(v[0], v[j + 1], false));
      want_l2[j] = std::bit_cast<uint32_t>(ordered_oracle(v[0], v[j + 1], true));
    }
    // Shared by the named builds and the dispatcher; the printed j shows which of the four sums
    // went wrong.
    auto check = [&](const float* dot, const float* l2) {
      for (size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(std::bit_cast<uint32_t>(dot[j]), want_dot[j]) << "j=" << j;
        EXPECT_EQ(std::bit_cast<uint32_t>(l2[j]), want_l2[j]) << "j=" << j;
      }
    };
    for (KernelBuild build : available_builds()) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " build=" << kernel_build_name(build));
      float dot[4];
      float l2[4];
      dot_product_x4_with(build, v[0], others, dot);
      l2_distance_squared_x4_with(build, v[0], others, l2);
      check(dot, l2);
    }
    SCOPED_TRACE(::testing::Message() << "n=" << n << " dispatched");
    float dot[4];
    float l2[4];
    dot_product_x4(v[0], others, dot);
    l2_distance_squared_x4(v[0], others, l2);
    check(dot, l2);
  }
}

TEST(DistanceKernels, Avx2AndPortableReturnIdenticalBits) {
  // Compares the two builds directly, without the scalar model, so it would still catch a
  // difference between them if the model were wrong.
  if (!build_available(KernelBuild::kAvx2)) GTEST_SKIP() << "processor lacks AVX2+FMA";
  // Where AVX2 can run, the dispatcher has to prefer it.
  EXPECT_EQ(selected_build(), KernelBuild::kAvx2);
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> len(0, 2000);
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const size_t n = len(rng);
    auto v = random_vectors(2, n, 5000 + seed, -50.0f, 50.0f);
    // Stops at the first mismatch instead of reporting up to 300 pairs.
    ASSERT_EQ(std::bit_cast<uint32_t>(dot_product_with(KernelBuild::kAvx2, v[0], v[1])),
              std::bit_cast<uint32_t>(dot_product_with(KernelBuild::kPortable, v[0], v[1])))
        << "n=" << n;
    ASSERT_EQ(std::bit_cast<uint32_t>(l2_distance_squared_with(KernelBuild::kAvx2, v[0], v[1])),
              std::bit_cast<uint32_t>(l2_distance_squared_with(KernelBuild::kPortable, v[0], v[1])))
        << "n=" << n;
  }
}

TEST(DistanceKernels, ShortArraysSumFromNegativeZeroWithoutFusion) {
  // After -1 * 1, the product (1 + 2^-23)(1 - 2^-23) = 1 - 2^-46 rounds to 1 when multiplied
  // separately, so the sum is 0; a fused multiply-add would leave -2^-46.
  const float a[] = {-1.0f, 1.0f + 0x1p-23f};
  const float b[] = {1.0f, 1.0f - 0x1p-23f};
  for (KernelBuild build : available_builds()) {
    EXPECT_EQ(dot_product_with(build, std::span(a, 2), std::span(b, 2)), 0.0f);
    const float z[] = {-0.0f};
    EXPECT_TRUE(std::signbit(dot_product_with(build, std::span(z, 1), std::span(z, 1))) ==
                false);  // -0.0 + (+0.0) is +0.0
    // With no terms the starting value comes back untouched, so its sign shows that the sum began
    // at -0.0.
    EXPECT_TRUE(std::signbit(dot_product_with(build, {}, {})));
  }
}

// A common length of 21 covers every stage of the order: one block of 16, one further group of 4
// and one tail element. The short array is second in the dot product and first in the L2 call, so
// both sides are tried.
TEST(DistanceKernels, UnequalLengthsUseTheCommonPrefix) {
  auto v = random_vectors(2, 40, 3);
  std::vector<float> shorter(v[1].begin(), v[1].begin() + 21);
  std::vector<float> prefix(v[0].begin(), v[0].begin() + 21);
  for (KernelBuild build : available_builds()) {
    EXPECT_EQ(dot_product_with(build, v[0], shorter), dot_product_with(build, prefix, shorter));
    EXPECT_EQ(l2_distance_squared_with(build, shorter, v[0]),
              l2_distance_squared_with(build, shorter, prefix));
  }
  EXPECT_EQ(dot_product(v[0], std::span<const float>()), 0.0f);
}

// Cosine from kept squared norms gives the bits of the formula that computes all three dot
// products, in every build, at every length (0 to 3 included) and for zero vectors.
TEST(DistanceMetrics, CosineFromKeptNormsKeepsTheBits) {
  for (KernelBuild build : available_builds()) {
    for (size_t n : test_lengths()) {
      auto v = random_vectors(2, n, n + 3);
      // Makes the second vector zero at lengths such as 7, so that the zero-norm branch is
      // exercised along with the ordinary formula.
      if (n % 7 == 0) v[1].assign(n, 0.0f);
      const float dot = dot_product_with(build, v[0], v[1]);
      const float nq = dot_product_with(build, v[0], v[0]);
      const float nv = dot_product_with(build, v[1], v[1]);
      // The formula is written out again here so that a change in cosine_from_parts shows up as a
      // bit difference.
      const float whole =
          nq == 0.0f || nv == 0.0f ? 1.0f : 1.0f - dot / (std::sqrt(nq) * std::sqrt(nv));
      EXPECT_EQ(std::bit_cast<uint32_t>(cosine_from_parts(dot, nq, nv)),
                std::bit_cast<uint32_t>(whole))
          << kernel_build_name(build) << " n=" << n;
      // These functions go through the dispatcher and do not depend on the loop's build, so one
      // comparison per length is enough.
      if (build == selected_build()) {
        EXPECT_EQ(std::bit_cast<uint32_t>(cosine_distance_with_norms(v[0], v[1], norm_squared(v[0]),
                                                                     norm_squared(v[1]))),
                  std::bit_cast<uint32_t>(cosine_distance(v[0], v[1])))
            << "n=" << n;
      }
    }
  }
}

TEST(DistanceMetrics, CosineAndNegDotEdgeCases) {
  const std::vector<float> zero(8, 0.0f);
  auto v = random_vectors(1, 8, 9)[0];
  std::vector<float> neg(v);
  for (float& x : neg) x = -x;
  // Exact equality holds because a zero norm returns 1.0 before any division.
  EXPECT_EQ(cosine_distance(zero, v), 1.0f);
  EXPECT_EQ(cosine_distance(v, zero), 1.0f);
  EXPECT_EQ(cosine_distance(zero, zero), 1.0f);
  // Only near: the square roots and the division round, so the quotient may miss 1 slightly. The
  // opposite vector gives 1 - (-1) = 2.
  EXPECT_NEAR(cosine_distance(v, v), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(v, neg), 2.0f, 1e-6f);

  const std::vector<float> e0 = {1, 0, 0, 0};
  const std::vector<float> e1 = {0, 1, 0, 0};
  // Negating a zero product may give -0.0, which still equals 0.0 by value.
  EXPECT_EQ(neg_dot_distance(e0, e1), 0.0f);
  EXPECT_EQ(neg_dot_distance(v, v), -dot_product(v, v));

  // Exact comparison is right here, as metric_distance only forwards to the function for its
  // metric.
  EXPECT_EQ(metric_distance(DistanceMetric::kL2, v, neg), l2_distance_squared(v, neg));
  EXPECT_EQ(metric_distance(DistanceMetric::kCosine, v, neg), cosine_distance(v, neg));
  EXPECT_EQ(metric_distance(DistanceMetric::kNegDot, v, neg), -dot_product(v, neg));
}

}  // namespace
}  // namespace kovadb::distance
