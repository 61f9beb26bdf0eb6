/*
 * Encodes and decodes integers seven bits per byte, lowest group first, with the high bit meaning
 * more bytes follow. A failed read consumes nothing: the cursor moves only on success or is put
 * back.
 */
#include "src/common/bytes.h"

namespace kovadb {

void append_leb128(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void append_leb128_zigzag(std::vector<uint8_t>& out, int64_t v) {
  // The shift by 63 gives all ones for a negative v, so small magnitudes stay short: -1 becomes 1
  // and 1 becomes 2.
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  append_leb128(out, z);
}

size_t leb128_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::optional<uint64_t> ByteReader::read_leb128() {
  uint64_t result = 0;
  size_t p = pos_;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= data_.size()) return std::nullopt;
    uint8_t b = data_[p++];
    uint64_t part = b & 0x7F;
    // The tenth byte may carry only the top bit of a 64-bit value.
    if (shift == 63 && part > 1) return std::nullopt;
    result |= part << shift;
    if ((b & 0x80) == 0) {
      pos_ = p;
      return result;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> ByteReader::read_leb128_u32() {
  size_t start = pos_;
  auto v = read_leb128();
  // The length test also refuses a small value padded past five bytes.
  if (!v || *v > UINT32_MAX || pos_ - start > 5) {
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> ByteReader::read_leb128_zigzag() {
  auto z = read_leb128();
  if (!z) return std::nullopt;
  return static_cast<int64_t>((*z >> 1) ^ (~(*z & 1) + 1));
}

}  // namespace kovadb
