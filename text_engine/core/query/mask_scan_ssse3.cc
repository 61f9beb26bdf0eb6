// The SSSE3 build of the table scan: the byte shuffle looks 16 masks up in the table at once.
#include <tmmintrin.h>

#include "text_engine/core/query/mask_scan.h"

namespace brennox::query::internal {

size_t scan_masks_by_table_ssse3(uint8_t* masks, size_t at, size_t len, const uint8_t* table,
                                 uint32_t* found, uint8_t* group, size_t* next) {
  const __m128i lookup = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
  for (size_t g = at; g < len; g += 16) {
    auto* p = reinterpret_cast<__m128i*>(masks + g);
    const __m128i v = _mm_loadu_si128(p);
    _mm_storeu_si128(p, _mm_setzero_si128());
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_shuffle_epi8(lookup, v)));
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
