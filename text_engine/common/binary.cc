/*
 * Encodes integers in groups of seven bits, decodes the u32 form and checks UTF-8. The encoders
 * peel groups off the low end until the rest fits one byte; read_vint_u32 finds the last byte
 * first and then assembles the value. The functions share no state.
 */
#include "text_engine/common/binary.h"

#include "src/common/check.h"

namespace brennox::common {

std::vector<uint8_t> VIntU128::to_bytes(u128 v) {
  std::vector<uint8_t> out;
  out.reserve(kMaxBytes);
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
  return out;
}

size_t serialize_vint_u32(uint32_t v, uint8_t (&buf)[5]) {
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

uint32_t read_vint_u32(Bytes& data) {
  size_t limit = data.size() < 5 ? data.size() : 5;
  size_t len = 0;
  for (size_t i = 0; i < limit; ++i) {
    if (data[i] & 0x80) {
      len = i + 1;
      break;
    }
  }
  KOVA_CHECK(len != 0, "Corrupted data. Invalid VInt 32");
  uint64_t v = 0;
  // Five groups carry 35 bits, so the value is built in 64 bits and the cast drops what exceeds
  // 32. For 2C 82 this gives 44 + (2 << 7) = 300.
  for (size_t i = 0; i < len; ++i) v |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
  data = data.subspan(len);
  return static_cast<uint32_t>(v);
}

bool is_valid_utf8(Bytes b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      need = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the range: E2 82 at the end has one of its two continuation
    // bytes and is refused.
    if (n - i - 1 < need) return false;
    for (size_t k = 1; k <= need; ++k) {
      uint8_t cc = b[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((need == 1 && cp < 0x80) || (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace brennox::common
