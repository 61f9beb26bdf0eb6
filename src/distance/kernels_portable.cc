// Portable build of the f32 kernels.
//
// Summation order, shared by every build (the AVX2 build reproduces it lane for lane):
//   * n < 4: a plain loop from -0.0, adding each product (or squared difference) with a
//     separate multiply and add.
//   * n >= 4: the arrays are read as groups of 4 floats. Four accumulators of 4 lanes start
//     at +0.0; groups 4k, 4k+1, 4k+2, 4k+3 go into accumulators 0, 1, 2, 3; the 0 to 3
//     groups left after the last full block of 16 floats all go into accumulator 0. Each lane
//     adds its term with one fused multiply-add. The accumulators are combined lane by lane
//     as acc3 + (acc2 + (acc1 + acc0)), the lanes as ((l0 + l1) + l2) + l3, and the last
//     n mod 4 elements are added in order with fused multiply-adds.
// The tree is compiled with -ffp-contract=off, so every fusion here is the explicit std::fma.
#include <cmath>

#include "src/distance/kernels.h"

namespace kovadb::distance::internal {
namespace {

constexpr size_t kLanes = 4;
constexpr size_t kAccumulators = 4;

template <bool kSquaredDifference>
inline float fused_term(float a, float b, float acc) {
  if constexpr (kSquaredDifference) {
    const float d = a - b;
    return std::fma(d, d, acc);
  } else {
    return std::fma(a, b, acc);
  }
}

template <bool kSquaredDifference>
float short_sum(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    if constexpr (kSquaredDifference) {
      const float d = a[i] - b[i];
      sum = sum + d * d;
    } else {
      sum = sum + a[i] * b[i];
    }
  }
  return sum;
}

template <bool kSquaredDifference>
float ordered_sum(const float* a, const float* b, size_t n) {
  if (n < kLanes) return short_sum<kSquaredDifference>(a, b, n);

  float acc[kAccumulators][kLanes] = {};
  const size_t groups = n / kLanes;
  const size_t full_blocks = groups / kAccumulators;
  for (size_t block = 0; block < full_blocks; ++block) {
    for (size_t j = 0; j < kAccumulators; ++j) {
      const size_t base = (block * kAccumulators + j) * kLanes;
      for (size_t l = 0; l < kLanes; ++l) {
        acc[j][l] = fused_term<kSquaredDifference>(a[base + l], b[base + l], acc[j][l]);
      }
    }
  }
  for (size_t g = full_blocks * kAccumulators; g < groups; ++g) {
    const size_t base = g * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      acc[0][l] = fused_term<kSquaredDifference>(a[base + l], b[base + l], acc[0][l]);
    }
  }

  float lane[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    lane[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  }
  float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (size_t i = groups * kLanes; i < n; ++i) {
    sum = fused_term<kSquaredDifference>(a[i], b[i], sum);
  }
  return sum;
}

}  // namespace

float dot_portable(const float* a, const float* b, size_t n) { return ordered_sum<false>(a, b, n); }

float l2_squared_portable(const float* a, const float* b, size_t n) {
  return ordered_sum<true>(a, b, n);
}

void dot_x4_portable(const float* a, const float* const* b, size_t n, float* out) {
  for (size_t j = 0; j < 4; ++j) out[j] = ordered_sum<false>(a, b[j], n);
}

void l2_squared_x4_portable(const float* a, const float* const* b, size_t n, float* out) {
  for (size_t j = 0; j < 4; ++j) out[j] = ordered_sum<true>(a, b[j], n);
}

}  // namespace kovadb::distance::internal
