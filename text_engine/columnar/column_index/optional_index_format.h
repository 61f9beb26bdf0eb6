// The byte layout of an optional index (the set of rows that hold a value, stored in blocks of
// 65536 rows) and the small decoders that the writer's tests and the reader share.
//
//   [VInt num_rows][body of each non-empty block][4-byte meta per non-empty block][u16 count]
//
// A sparse body lists its in-block ids as ascending u16s; a dense body is 1024 entries of a u64
// bit word plus the u16 number of set bits in the block's earlier entries. Fixed-width fields
// are little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace brennox::columnar::optional_index {

inline constexpr uint32_t kRowsPerBlock = 65536;
inline constexpr uint32_t kBlockShift = 16;
// Blocks with this many values or more are dense (a sparse body would be as large).
inline constexpr uint32_t kDenseThreshold = 5120;
inline constexpr uint32_t kDenseEntries = 1024;
inline constexpr uint32_t kDenseEntryBytes = 10;  // u64 bit word, u16 running count
inline constexpr uint32_t kDenseBlockBytes = kDenseEntries * kDenseEntryBytes;  // 10240
inline constexpr uint32_t kSparseEntryBytes = 2;
inline constexpr uint32_t kBlockMetaBytes = 4;  // u16 block number, u16 values - 1
inline constexpr uint32_t kBlockCountBytes = 2;
// The block count field has 16 bits.
inline constexpr uint32_t kMaxNonEmptyBlocks = 65535;

inline uint16_t load_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (uint16_t{p[1]} << 8));
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Set bits of a word. The build targets the baseline instruction set, where std::popcount is a
// library call; this inline form is a dozen instructions.
inline uint32_t popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// Entry `i` of a dense body.
inline uint64_t dense_word(const uint8_t* body, uint32_t i) {
  return load_u64(body + i * kDenseEntryBytes);
}
inline uint16_t dense_running_count(const uint8_t* body, uint32_t i) {
  return load_u16(body + i * kDenseEntryBytes + 8);
}

}  // namespace brennox::columnar::optional_index
