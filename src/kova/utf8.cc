/*
 * Walks the bytes one sequence at a time: the lead byte sets how many continuation bytes follow
 * and the range of the first, and the first fault returns at once with its lead byte's index.
 */
#include "src/kova/utf8.h"

#include <fmt/format.h>

namespace kovadb::kova {

std::optional<std::string> utf8_error(ByteSpan s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Continuation bytes needed, and the allowed range of the first one (which excludes
    // overlong forms, surrogates and values above U+10FFFF).
    size_t need = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall to the error branch.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // At a bad byte, k counts the sequence's bytes before it: E2 82 28 fails at k = 2, hence "2
    // bytes".
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      uint8_t c = s[i + k];
      uint8_t l = k == 1 ? lo : uint8_t{0x80};
      uint8_t h = k == 1 ? hi : uint8_t{0xBF};
      if (c < l || c > h)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace kovadb::kova
