// AVX2+FMA build of the f32 kernels, in the summation order described in
// kernels_portable.cc. One 256-bit register holds accumulators 0 and 1 (low and high half),
// another holds accumulators 2 and 3, so every lane sees exactly the fused multiply-adds of
// the portable build, in the same order.
//
// Only intrinsics are used here (no standard-library inline functions), so nothing compiled
// with AVX2 can leak into callers through the linker.
#include <immintrin.h>

#include "src/distance/kernels.h"

namespace kovadb::distance::internal {
namespace {

inline float fma_scalar(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

template <bool kSquaredDifference>
inline __m256 step8(__m256 acc, const float* a, const float* b) {
  const __m256 va = _mm256_loadu_ps(a);
  const __m256 vb = _mm256_loadu_ps(b);
  if constexpr (kSquaredDifference) {
    const __m256 d = _mm256_sub_ps(va, vb);
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(va, vb, acc);
  }
}

template <bool kSquaredDifference>
inline __m128 step4(__m128 acc, const float* a, const float* b) {
  const __m128 va = _mm_loadu_ps(a);
  const __m128 vb = _mm_loadu_ps(b);
  if constexpr (kSquaredDifference) {
    const __m128 d = _mm_sub_ps(va, vb);
    return _mm_fmadd_ps(d, d, acc);
  } else {
    return _mm_fmadd_ps(va, vb, acc);
  }
}

template <bool kSquaredDifference>
inline float fused_term(float a, float b, float acc) {
  if constexpr (kSquaredDifference) {
    const float d = a - b;
    return fma_scalar(d, d, acc);
  } else {
    return fma_scalar(a, b, acc);
  }
}

template <bool kSquaredDifference>
float ordered_sum(const float* a, const float* b, size_t n) {
  if (n < 4) {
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

  const size_t groups = n / 4;
  const size_t full_blocks = groups / 4;
  __m256 acc01 = _mm256_setzero_ps();
  __m256 acc23 = _mm256_setzero_ps();
  for (size_t block = 0; block < full_blocks; ++block) {
    const size_t base = block * 16;
    acc01 = step8<kSquaredDifference>(acc01, a + base, b + base);
    acc23 = step8<kSquaredDifference>(acc23, a + base + 8, b + base + 8);
  }
  __m128 acc0 = _mm256_castps256_ps128(acc01);
  const __m128 acc1 = _mm256_extractf128_ps(acc01, 1);
  const __m128 acc2 = _mm256_castps256_ps128(acc23);
  const __m128 acc3 = _mm256_extractf128_ps(acc23, 1);
  for (size_t g = full_blocks * 4; g < groups; ++g) {
    acc0 = step4<kSquaredDifference>(acc0, a + g * 4, b + g * 4);
  }

  const __m128 combined = _mm_add_ps(acc3, _mm_add_ps(acc2, _mm_add_ps(acc1, acc0)));
  alignas(16) float lane[4];
  _mm_store_ps(lane, combined);
  float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (size_t i = groups * 4; i < n; ++i) {
    sum = fused_term<kSquaredDifference>(a[i], b[i], sum);
  }
  return sum;
}

}  // namespace

float dot_avx2(const float* a, const float* b, size_t n) { return ordered_sum<false>(a, b, n); }

float l2_squared_avx2(const float* a, const float* b, size_t n) {
  return ordered_sum<true>(a, b, n);
}

}  // namespace kovadb::distance::internal
