/*
 * Gives the portable packer, which handles one lane at a time, and the public entry points, which
 * forward to the simd functions. The scalar delta and plus-one variants unpack first and then
 * adjust the output in place.
 */
#include "text_engine/core/postings/block_packer.h"

#include <bit>
#include <cstring>

namespace brennox::postings {

// ORs the values together, since only the highest set bit matters: 5 and 8 give 13, hence 4 bits.
// For all zeros countl_zero returns 32 and the result is 0.
uint8_t num_bits(const uint32_t* values, size_t n) {
  uint32_t all = 0;
  for (size_t i = 0; i < n; ++i) all |= values[i];
  return static_cast<uint8_t>(32 - std::countl_zero(all));
}

namespace scalar {

namespace {
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Width 32 is split off because shifting a 32-bit value by 32 is undefined.
inline uint32_t width_mask(uint8_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1; }
}  // namespace

size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out) {
  if (bits == 0) return 0;
  const uint32_t mask = width_mask(bits);
  for (size_t lane = 0; lane < 4; ++lane) {
    // Needs 64 bits: up to 31 pending bits can meet a 32-bit value. A lane holds 32 * bits bits in
    // total, so the last row empties it exactly and no flush follows the loop.
    uint64_t acc = 0;  // pending stream bits of this lane, least significant first
    unsigned filled = 0;
    size_t word = 0;
    for (size_t row = 0; row < 32; ++row) {
      acc |= uint64_t{in[row * 4 + lane] & mask} << filled;
      filled += bits;
      if (filled >= 32) {
        store_u32(out + 16 * word + 4 * lane, static_cast<uint32_t>(acc));
        ++word;
        acc >>= 32;
        filled -= 32;
      }
    }
  }
  return packed_block_bytes(bits);
}

size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out) {
  if (bits == 0) {
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
    return 0;
  }
  const uint32_t mask = width_mask(bits);
  for (size_t lane = 0; lane < 4; ++lane) {
    for (size_t row = 0; row < 32; ++row) {
      const size_t bit = row * bits;
      const size_t word = bit / 32;
      const unsigned shift = bit % 32;
      uint64_t v = load_u32(in + 16 * word + 4 * lane) >> shift;
      // The next word is read only for a straddling value. The last row ends on a word boundary,
      // so the read stays inside the block.
      if (shift + bits > 32)
        v |= uint64_t{load_u32(in + 16 * (word + 1) + 4 * lane)} << (32 - shift);
      out[row * 4 + lane] = static_cast<uint32_t>(v) & mask;
    }
  }
  return packed_block_bytes(bits);
}

size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out) {
  const size_t n = unpack_block(in, bits, out);
  for (size_t i = 0; i < kBlockLen; ++i) out[i] += 1;
  return n;
}

size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out) {
  const size_t n = unpack_block(in, bits, out);
  const uint32_t step = strict ? 1u : 0u;
  uint32_t sum = base;
  // With base 10, strict, and stored deltas 2 and 0, this writes 13 and then 14.
  for (size_t i = 0; i < kBlockLen; ++i) out[i] = sum = sum + out[i] + step;
  return n;
}

}  // namespace scalar

size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out) {
  return simd::pack_block(in, bits, out);
}
size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out) {
  return simd::unpack_block(in, bits, out);
}
size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out) {
  return simd::unpack_block_plus_one(in, bits, out);
}
size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out) {
  return simd::unpack_block_delta(in, bits, base, strict, out);
}

}  // namespace brennox::postings
