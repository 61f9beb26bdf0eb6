// Bit packing of blocks of 128 u32 values in the 4-lane interleaved layout.
//
// Value i belongs to lane i mod 4 and row i div 4. Each lane's 32 values form a stream of b
// 32-bit words, least significant bit first (row k occupies stream bits k*b .. k*b+b-1, and
// may straddle two words). Word w of lane j is stored little-endian at byte 16*w + 4*j, so a
// block of width b takes 16*b bytes, and nothing at all when b is 0.
//
// Two builds give identical bytes: a scalar one and a SIMD one (SSE2, which every x86-64
// target has, so the choice is made when compiling). pack_block / unpack_block use the SIMD
// build where there is one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brennox::postings {

inline constexpr size_t kBlockLen = 128;

// The number of significant bits of the largest of n values (0 when all are 0).
uint8_t num_bits(const uint32_t* values, size_t n);

// Bytes taken by one packed block of the given width.
inline constexpr size_t packed_block_bytes(uint8_t bits) { return 16u * bits; }

// Packs 128 values with `bits` (0..32) significant bits each into out (16*bits bytes); bits
// above the width are dropped. Returns the number of bytes written.
size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out);
// Unpacks 128 values of width `bits` from in (16*bits bytes). Returns the bytes read.
size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out);
// As unpack_block, each value plus one (modulo 2^32): values stored less one.
size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out);
// Unpacks 128 document deltas and writes their running sums from `base`: out[i] = base +
// d[0] + .. + d[i], plus i + 1 when `strict` (deltas stored less one), all modulo 2^32.
// Returns the bytes read.
size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out);

namespace scalar {
size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out);
size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out);
size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out);
size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out);
}  // namespace scalar

namespace simd {
// Whether this build has a SIMD packer; without one these forward to the scalar build.
bool available();
size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out);
size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out);
size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out);
size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out);
}  // namespace simd

}  // namespace brennox::postings
