// AVX2 build of the code dot product: bytes widened to 16 bits, multiplied and added in
// pairs into 32-bit lanes (products of bytes are at most 65025, so the signed 16-bit multiply
// is exact), 64 bytes per iteration over four accumulators, then 16-byte blocks, then bytes.
#include <immintrin.h>

#include "src/compression/code_dot.h"

namespace kovadb::compression::scalar::internal {
namespace {

inline __m256i widened_products(const uint8_t* a, const uint8_t* b) {
  const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(va, vb);
}

}  // namespace

uint32_t code_dot_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  __m256i acc2 = _mm256_setzero_si256();
  __m256i acc3 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm256_add_epi32(acc0, widened_products(a + i, b + i));
    acc1 = _mm256_add_epi32(acc1, widened_products(a + i + 16, b + i + 16));
    acc2 = _mm256_add_epi32(acc2, widened_products(a + i + 32, b + i + 32));
    acc3 = _mm256_add_epi32(acc3, widened_products(a + i + 48, b + i + 48));
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_add_epi32(acc0, widened_products(a + i, b + i));
  }
  const __m256i acc = _mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3));
  // The eight lanes summed in registers: halves, then pairs, then neighbours.
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
  auto sum = static_cast<uint32_t>(_mm_cvtsi128_si32(half));
  for (; i < n; ++i) sum += static_cast<uint32_t>(a[i]) * b[i];
  return sum;
}

namespace {

// The eight 32-bit lanes of v, summed modulo 2^32, in the low lane.
inline __m128i folded(__m256i v) {
  return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

}  // namespace

// One array against four: each 16-byte block of a is widened once and multiplied with the
// same block of all four, one accumulator each; the sums are folded together at the end.
void code_dot_x4_avx2(const uint8_t* a, const uint8_t* const* b, size_t n, uint32_t* out) {
  const uint8_t* b0 = b[0];
  const uint8_t* b1 = b[1];
  const uint8_t* b2 = b[2];
  const uint8_t* b3 = b[3];
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  __m256i acc2 = _mm256_setzero_si256();
  __m256i acc3 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i va =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const auto widened = [i](const uint8_t* p) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    };
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(va, widened(b0)));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(va, widened(b1)));
    acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(va, widened(b2)));
    acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(va, widened(b3)));
  }
  // Lane k of the result is the sum of accumulator k's lanes.
  const __m128i s01 = _mm_hadd_epi32(folded(acc0), folded(acc1));
  const __m128i s23 = _mm_hadd_epi32(folded(acc2), folded(acc3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_hadd_epi32(s01, s23));
  for (; i < n; ++i) {
    const uint32_t x = a[i];
    out[0] += x * b0[i];
    out[1] += x * b1[i];
    out[2] += x * b2[i];
    out[3] += x * b3[i];
  }
}

}  // namespace kovadb::compression::scalar::internal
