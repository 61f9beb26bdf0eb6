// The SSE2 packer: one 128-bit register holds one row (the four lanes), so a block is 32 rows
// shifted into b output words per lane. Every width has its own fully unrolled kernel.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "text_engine/core/postings/block_packer.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace brennox::postings::simd {

namespace {

// Packs and unpacks four lanes at once with kernels whose shifts and word indexes are compile-time
// constants. The public functions pick a kernel from a table indexed by width, and the kernel
// expands its row step over an index sequence of 32 rows. Without SSE2 the same functions forward
// to the scalar build, so callers need no condition of their own.
template <unsigned B>
inline __m128i mask_vec() {
  return _mm_set1_epi32(static_cast<int>(B >= 32 ? ~0u : (1u << B) - 1));
}

// Gathers rows in acc and stores it whenever a word fills. Rows must run in ascending order
// because acc carries over; the comma fold guarantees that. Row 31 ends exactly on a word boundary
// at every width from 1 to 32, so nothing is left unsaved.
template <unsigned B, size_t... K>
inline void pack_rows(const __m128i* in, __m128i* out, std::index_sequence<K...>) {
  const __m128i mask = mask_vec<B>();
  __m128i acc = _mm_setzero_si128();
  auto row = [&](auto kc) {
    constexpr size_t k = decltype(kc)::value;
    constexpr unsigned shift = (k * B) % 32;
    constexpr size_t word = (k * B) / 32;
    const __m128i v = _mm_and_si128(_mm_loadu_si128(in + k), mask);
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, shift));
    if constexpr (shift + B >= 32) {
      _mm_storeu_si128(out + word, acc);
      if constexpr (shift + B > 32) {
        // The left shift dropped the value's high bits, so they start the next word. At width 3,
        // row 10 has shift 30: two bits go into word 0 and v >> 2 leaves the third for word 1.
        acc = _mm_srli_epi32(v, 32 - shift);
      } else {
        acc = _mm_setzero_si128();
      }
    }
  };
  (row(std::integral_constant<size_t, K>{}), ...);
}

// Row k of a block of width B (1..32): the four lanes' k-th values.
template <unsigned B, size_t k>
inline __m128i unpack_row(const __m128i* in, __m128i mask) {
  constexpr unsigned shift = (k * B) % 32;
  constexpr size_t word = (k * B) / 32;
  __m128i v = _mm_srli_epi32(_mm_loadu_si128(in + word), shift);
  // Decided at compile time, so a row that fits one word never loads the next one, which for the
  // last row would lie past the block.
  if constexpr (shift + B > 32) {
    v = _mm_or_si128(v, _mm_slli_epi32(_mm_loadu_si128(in + word + 1), 32 - shift));
  }
  // At width 32 the value fills the whole lane and needs no mask.
  if constexpr (B < 32) v = _mm_and_si128(v, mask);
  return v;
}

template <unsigned B, bool kPlusOne, size_t... K>
inline void unpack_rows(const __m128i* in, __m128i* out, std::index_sequence<K...>) {
  const __m128i mask = mask_vec<B>();
  if constexpr (kPlusOne) {
    const __m128i one = _mm_set1_epi32(1);
    (_mm_storeu_si128(out + K, _mm_add_epi32(unpack_row<B, K>(in, mask), one)), ...);
  } else {
    (_mm_storeu_si128(out + K, unpack_row<B, K>(in, mask)), ...);
  }
}

// Unpacks like unpack_rows and turns each row of four deltas into running sums: a row is
// summed within itself by two shifted adds, then the last sum of the previous row is added.
template <unsigned B, bool kStrict, size_t... K>
inline void unpack_delta_rows(const __m128i* in, __m128i* out, __m128i carry,
                              std::index_sequence<K...>) {
  const __m128i mask = mask_vec<B>();
  const __m128i one = _mm_set1_epi32(1);
  auto row = [&](auto kc) {
    constexpr size_t k = decltype(kc)::value;
    __m128i v;
    // Width 0 has no packed bytes, so the input is not touched.
    if constexpr (B == 0) {
      v = _mm_setzero_si128();
    } else {
      v = unpack_row<B, k>(in, mask);
    }
    // Added before summing, so the ones accumulate and value i gains i + 1.
    if constexpr (kStrict) v = _mm_add_epi32(v, one);
    // Row 1, 2, 3, 4 becomes 1, 3, 5, 7 here and 1, 3, 6, 10 after the next add. A carry of 100
    // then gives 101, 103, 106, 110.
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(out + k, v);
    // Copies the row's last sum, 110 in that case, to all four lanes for the next row.
    carry = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
  };
  (row(std::integral_constant<size_t, K>{}), ...);
}

template <unsigned B>
void pack_kernel(const uint32_t* in, uint8_t* out) {
  // The casts demand no alignment from callers, as the rows are loaded and stored with the
  // unaligned intrinsics.
  pack_rows<B>(reinterpret_cast<const __m128i*>(in), reinterpret_cast<__m128i*>(out),
               std::make_index_sequence<32>{});
}
template <unsigned B, bool kPlusOne>
void unpack_kernel(const uint8_t* in, uint32_t* out) {
  unpack_rows<B, kPlusOne>(reinterpret_cast<const __m128i*>(in), reinterpret_cast<__m128i*>(out),
                           std::make_index_sequence<32>{});
}

template <unsigned B, bool kStrict>
void unpack_delta_kernel(const uint8_t* in, uint32_t base, uint32_t* out) {
  unpack_delta_rows<B, kStrict>(
      reinterpret_cast<const __m128i*>(in), reinterpret_cast<__m128i*>(out),
      _mm_set1_epi32(static_cast<int>(base)), std::make_index_sequence<32>{});
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);
using UnpackDeltaFn = void (*)(const uint8_t*, uint32_t, uint32_t*);

// Entry b is the kernel for width b. Entry 0 is null, so callers must handle width 0 before
// indexing.
template <size_t... B>
constexpr std::array<PackFn, 33> pack_table(std::index_sequence<B...>) {
  return {nullptr, &pack_kernel<B + 1>...};
}
template <bool kPlusOne, size_t... B>
constexpr std::array<UnpackFn, 33> unpack_table(std::index_sequence<B...>) {
  return {nullptr, &unpack_kernel<B + 1, kPlusOne>...};
}

// Unlike the other tables, this has a real kernel at 0: a block of zero deltas still produces sums
// from base.
template <bool kStrict, size_t... B>
constexpr std::array<UnpackDeltaFn, 33> unpack_delta_table(std::index_sequence<B...>) {
  return {&unpack_delta_kernel<B, kStrict>...};
}

constexpr auto kPack = pack_table(std::make_index_sequence<32>{});
constexpr auto kUnpack = unpack_table<false>(std::make_index_sequence<32>{});
constexpr auto kUnpackPlusOne = unpack_table<true>(std::make_index_sequence<32>{});
constexpr auto kUnpackDelta = unpack_delta_table<false>(std::make_index_sequence<33>{});
constexpr auto kUnpackStrictDelta = unpack_delta_table<true>(std::make_index_sequence<33>{});

}  // namespace

bool available() { return true; }

size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out) {
  if (bits == 0) return 0;
  // Keeps the index inside the 33 entries; a larger width is handled, and its size reported, as
  // 32.
  if (bits > 32) bits = 32;
  kPack[bits](in, out);
  return packed_block_bytes(bits);
}

size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out) {
  if (bits == 0) {
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
    return 0;
  }
  if (bits > 32) bits = 32;
  kUnpack[bits](in, out);
  return packed_block_bytes(bits);
}

size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out) {
  if (bits == 0) {
    // Zero-width values are all 0, so each result is 1.
    std::fill_n(out, kBlockLen, uint32_t{1});
    return 0;
  }
  if (bits > 32) bits = 32;
  kUnpackPlusOne[bits](in, out);
  return packed_block_bytes(bits);
}

size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out) {
  // No early return for width 0 here, because its table entry is a working kernel.
  if (bits > 32) bits = 32;
  (strict ? kUnpackStrictDelta : kUnpackDelta)[bits](in, base, out);
  return packed_block_bytes(bits);
}

}  // namespace brennox::postings::simd

#else

namespace brennox::postings::simd {
bool available() { return false; }
size_t pack_block(const uint32_t* in, uint8_t bits, uint8_t* out) {
  return scalar::pack_block(in, bits, out);
}
size_t unpack_block(const uint8_t* in, uint8_t bits, uint32_t* out) {
  return scalar::unpack_block(in, bits, out);
}
size_t unpack_block_plus_one(const uint8_t* in, uint8_t bits, uint32_t* out) {
  return scalar::unpack_block_plus_one(in, bits, out);
}
size_t unpack_block_delta(const uint8_t* in, uint8_t bits, uint32_t base, bool strict,
                          uint32_t* out) {
  return scalar::unpack_block_delta(in, bits, base, strict, out);
}
}  // namespace brennox::postings::simd

#endif
