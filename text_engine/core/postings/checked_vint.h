// Bounds-checked reading of the u32 VInts of stored postings and positions.
#pragma once

#include <cstdint>

namespace brennox::postings {

// Reads one VInt (7-bit groups, least significant first, 0x80 on the last byte) from [p, end)
// and moves p past it. False, with p unspecified, when the bytes end first or the value does
// not fit in 32 bits.
inline bool read_vint_checked(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b & 0x80) {
      if (v > 0xFFFFFFFFu) return false;
      out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

}  // namespace brennox::postings
