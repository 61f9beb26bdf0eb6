// The portable build of the byte-mask scans: groups of 16 documents, one document at a time.
#include "text_engine/core/query/mask_scan.h"

namespace brennox::query::internal {

size_t scan_masks_portable(uint8_t* masks, size_t at, size_t len, uint8_t alone, uint32_t* found,
                           uint8_t* group, size_t* next) {
  for (size_t g = at; g < len; g += 16) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 16; ++k) {
      const uint8_t v = masks[g + k];
      group[k] = v;
      masks[g + k] = 0;
      const bool look = (v & (v - 1)) != 0 || (v & alone) != 0;
      bits |= static_cast<uint32_t>(look) << k;
    }
    if (bits == 0) continue;
    *found = bits;
    *next = g + 16;
    return g;
  }
  *next = len;
  return len;
}

}  // namespace brennox::query::internal
