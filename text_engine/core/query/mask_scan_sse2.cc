// The SSE2 build of the plain byte-mask scan: 16 documents per step.
#include <emmintrin.h>

#include "text_engine/core/query/mask_scan.h"

namespace brennox::query::internal {

size_t scan_masks_sse2(uint8_t* masks, size_t at, size_t len, uint8_t alone, uint32_t* found,
                       uint8_t* group, size_t* next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i single = _mm_set1_epi8(static_cast<char>(alone));
  for (size_t g = at; g < len; g += 16) {
    auto* p = reinterpret_cast<__m128i*>(masks + g);
    const __m128i v = _mm_loadu_si128(p);
    _mm_storeu_si128(p, zero);
    // Two terms or more: v & (v - 1) is not zero.
    const __m128i look =
        _mm_or_si128(_mm_and_si128(v, _mm_sub_epi8(v, one)), _mm_and_si128(v, single));
    const auto bits =
        static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(look, zero)) & 0xFFFF);
    if (bits == 0) continue;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(group), v);
    *found = bits;
    *next = g + 16;
    return g;
  }
  *next = len;
  return len;
}

}  // namespace brennox::query::internal
