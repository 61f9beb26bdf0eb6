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

// The same step with a's eight floats already loaded.
template <bool kSquaredDifference>
inline __m256 step8_loaded(__m256 acc, __m256 va, const float* b) {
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

// The end of a sum of n >= 4 floats once the full blocks of 16 are in acc01 (accumulators 0
// and 1) and acc23 (accumulators 2 and 3): the groups of 4 left go into accumulator 0, then
// the accumulators, the lanes and the last n mod 4 terms are added in the shared order.
template <bool kSquaredDifference>
inline float finish_sum(__m256 acc01, __m256 acc23, const float* a, const float* b, size_t n) {
  const size_t groups = n / 4;
  const size_t full_blocks = groups / 4;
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
  return finish_sum<kSquaredDifference>(acc01, acc23, a, b, n);
}

// Four sums over one a and four b arrays, each in exactly the order of ordered_sum: the four
// pairs' dependency chains interleave, so the fused multiply-adds overlap instead of waiting
// on one another.
//
// From 4 to 15 floats there is no block of 16: each sum is accumulator 0's groups of four,
// the three empty accumulators added to it, its lanes in order and the last n mod 4 terms, as
// in finish_sum. The four sums' lanes are added in one pass over their transpose (lane i of
// every sum in register i), the same additions in the same order.
template <bool kSquaredDifference>
inline void short_sums_x4(const float* a, const float* const* b, size_t n, float* out) {
  const size_t groups = n / 4;
  const __m128 zero = _mm_setzero_ps();
  __m128 acc0 = zero;
  __m128 acc1 = zero;
  __m128 acc2 = zero;
  __m128 acc3 = zero;
  for (size_t g = 0; g < groups; ++g) {
    acc0 = step4<kSquaredDifference>(acc0, a + g * 4, b[0] + g * 4);
    acc1 = step4<kSquaredDifference>(acc1, a + g * 4, b[1] + g * 4);
    acc2 = step4<kSquaredDifference>(acc2, a + g * 4, b[2] + g * 4);
    acc3 = step4<kSquaredDifference>(acc3, a + g * 4, b[3] + g * 4);
  }
  const auto with_empty = [zero](__m128 acc) {
    return _mm_add_ps(zero, _mm_add_ps(zero, _mm_add_ps(zero, acc)));
  };
  acc0 = with_empty(acc0);
  acc1 = with_empty(acc1);
  acc2 = with_empty(acc2);
  acc3 = with_empty(acc3);
  _MM_TRANSPOSE4_PS(acc0, acc1, acc2, acc3);
  const __m128 sums = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc0, acc1), acc2), acc3);
  _mm_storeu_ps(out, sums);
  for (size_t i = groups * 4; i < n; ++i) {
    for (size_t j = 0; j < 4; ++j) out[j] = fused_term<kSquaredDifference>(a[i], b[j][i], out[j]);
  }
}

template <bool kSquaredDifference>
void ordered_sum_x4(const float* a, const float* const* b, size_t n, float* out) {
  if (n < 4) {
    for (size_t j = 0; j < 4; ++j) out[j] = ordered_sum<kSquaredDifference>(a, b[j], n);
    return;
  }
  if (n < 16) {
    short_sums_x4<kSquaredDifference>(a, b, n, out);
    return;
  }
  const float* b0 = b[0];
  const float* b1 = b[1];
  const float* b2 = b[2];
  const float* b3 = b[3];
  const size_t full_blocks = n / 16;
  __m256 lo0 = _mm256_setzero_ps();
  __m256 lo1 = _mm256_setzero_ps();
  __m256 lo2 = _mm256_setzero_ps();
  __m256 lo3 = _mm256_setzero_ps();
  __m256 hi0 = _mm256_setzero_ps();
  __m256 hi1 = _mm256_setzero_ps();
  __m256 hi2 = _mm256_setzero_ps();
  __m256 hi3 = _mm256_setzero_ps();
  for (size_t block = 0; block < full_blocks; ++block) {
    const size_t base = block * 16;
    const __m256 va_lo = _mm256_loadu_ps(a + base);
    const __m256 va_hi = _mm256_loadu_ps(a + base + 8);
    lo0 = step8_loaded<kSquaredDifference>(lo0, va_lo, b0 + base);
    lo1 = step8_loaded<kSquaredDifference>(lo1, va_lo, b1 + base);
    lo2 = step8_loaded<kSquaredDifference>(lo2, va_lo, b2 + base);
    lo3 = step8_loaded<kSquaredDifference>(lo3, va_lo, b3 + base);
    hi0 = step8_loaded<kSquaredDifference>(hi0, va_hi, b0 + base + 8);
    hi1 = step8_loaded<kSquaredDifference>(hi1, va_hi, b1 + base + 8);
    hi2 = step8_loaded<kSquaredDifference>(hi2, va_hi, b2 + base + 8);
    hi3 = step8_loaded<kSquaredDifference>(hi3, va_hi, b3 + base + 8);
  }
  out[0] = finish_sum<kSquaredDifference>(lo0, hi0, a, b0, n);
  out[1] = finish_sum<kSquaredDifference>(lo1, hi1, a, b1, n);
  out[2] = finish_sum<kSquaredDifference>(lo2, hi2, a, b2, n);
  out[3] = finish_sum<kSquaredDifference>(lo3, hi3, a, b3, n);
}

}  // namespace

float dot_avx2(const float* a, const float* b, size_t n) { return ordered_sum<false>(a, b, n); }

float l2_squared_avx2(const float* a, const float* b, size_t n) {
  return ordered_sum<true>(a, b, n);
}

void dot_x4_avx2(const float* a, const float* const* b, size_t n, float* out) {
  ordered_sum_x4<false>(a, b, n, out);
}

void l2_squared_x4_avx2(const float* a, const float* const* b, size_t n, float* out) {
  ordered_sum_x4<true>(a, b, n, out);
}

}  // namespace kovadb::distance::internal
