// The AVX2 build of the table scan: 32 masks looked up per step.
#include <immintrin.h>

#include "text_engine/core/query/mask_scan.h"

namespace brennox::query::internal {

size_t scan_masks_by_table_avx2(uint8_t* masks, size_t at, size_t len, const uint8_t* table,
                                uint32_t* found, uint8_t* group, size_t* next) {
  const __m256i lookup =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
  for (size_t g = at; g < len; g += 32) {
    // A len that is an odd multiple of 16 reads and clears 16 masks past it, which are zero and
    // whose table entry is zero.
    auto* p = reinterpret_cast<__m256i*>(masks + g);
    const __m256i v = _mm256_loadu_si256(p);
    _mm256_storeu_si256(p, _mm256_setzero_si256());
    const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(lookup, v)));
    if (bits == 0) continue;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(group), v);
    *found = bits;
    *next = g + 32;
    return g;
  }
  *next = len;
  return len;
}

}  // namespace brennox::query::internal
