// Constants and small helpers of the transducer map's byte format, shared by the builder and
// the reader.
//
// A map is: u64 version (2), u64 map type, the nodes (each node after every node it points
// to, the root last), u64 number of keys, u64 root address. A node's address is the offset of
// its LAST byte (its state byte); address 0 is the empty final node, which is never written.
#pragma once

#include <array>
#include <cstdint>

namespace brennox::fst {

inline constexpr uint64_t kVersion = 2;
inline constexpr uint64_t kEmptyAddress = 0;  // the empty final node
inline constexpr uint64_t kNoneAddress = 1;   // no node
inline constexpr uint64_t kHeaderBytes = 16;
inline constexpr uint64_t kTrailerBytes = 16;
// General nodes with more transitions than this carry a 256-byte index.
inline constexpr uint32_t kIndexThreshold = 32;

// State byte forms (two high bits).
inline constexpr uint8_t kStateNext = 0b11;
inline constexpr uint8_t kStateOneTrans = 0b10;

// All 256 byte values, most frequent in keys first: the 6-bit common-input code of a byte is
// its rank + 1 when that is at most 63.
inline constexpr std::array<uint8_t, 256> kByteByRank = [] {
  constexpr uint8_t frequent[84] = {
      0x74, 0x65, 0x2F, 0x6F, 0x61, 0x73, 0x72, 0x69, 0x70, 0x63, 0x6E, 0x77, 0x2E, 0x68,
      0x6C, 0x6D, 0x2D, 0x64, 0x75, 0x30, 0x31, 0x32, 0x67, 0x3D, 0x3A, 0x62, 0x66, 0x33,
      0x79, 0x35, 0x26, 0x5F, 0x34, 0x76, 0x39, 0x36, 0x37, 0x38, 0x6B, 0x25, 0x3F, 0x78,
      0x43, 0x44, 0x41, 0x53, 0x46, 0x49, 0x42, 0x45, 0x6A, 0x50, 0x54, 0x7A, 0x52, 0x4E,
      0x4D, 0x2B, 0x4C, 0x4F, 0x71, 0x48, 0x47, 0x57, 0x55, 0x56, 0x2C, 0x59, 0x4B, 0x4A,
      0x5A, 0x58, 0x51, 0x3B, 0x29, 0x28, 0x7E, 0x5B, 0x5D, 0x24, 0x21, 0x27, 0x2A, 0x40};
  std::array<uint8_t, 256> table{};
  bool used[256] = {};
  size_t n = 0;
  for (uint8_t b : frequent) {
    table[n++] = b;
    used[b] = true;
  }
  for (unsigned b = 0; b < 256; ++b) {
    if (!used[b]) table[n++] = static_cast<uint8_t>(b);
  }
  return table;
}();

inline constexpr std::array<uint8_t, 256> kRankByByte = [] {
  std::array<uint8_t, 256> rank{};
  for (unsigned r = 0; r < 256; ++r) rank[kByteByRank[r]] = static_cast<uint8_t>(r);
  return rank;
}();

// The 6-bit code of an input byte: 0 means the byte is written on its own.
constexpr uint8_t common_input_code(uint8_t b) {
  unsigned v = (unsigned{kRankByByte[b]} + 1) % 256;
  return v <= 63 ? static_cast<uint8_t>(v) : 0;
}

// The byte of a non-zero code.
constexpr uint8_t common_input_byte(uint8_t code) { return kByteByRank[code - 1]; }

// The least number of bytes (1 to 8) that holds v.
constexpr uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace brennox::fst
