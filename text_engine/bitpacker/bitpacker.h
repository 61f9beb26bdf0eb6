// Sequences of unsigned integers of one bit width (0 to 56, or 64) packed back to back in one
// little-endian bit stream: value i occupies bits i*w .. i*w+w-1, bit k of the stream being
// bit k%8 of byte k/8. The stream has ceil(n*w/8) bytes, with no padding after it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "text_engine/common/io.h"

namespace brennox::bitpacker {

using common::Bytes;

// The width for values up to max_value: its significant bits, and 64 above 56.
uint8_t compute_num_bits(uint64_t max_value);

class BitPacker {
 public:
  BitPacker() = default;

  // Appends one value. REQUIRES: value fits in num_bits (it is not masked).
  common::IoResult<void> write(uint64_t value, uint8_t num_bits, common::ByteSink& sink);
  // Writes the pending bits as whole bytes and empties the state.
  common::IoResult<void> flush(common::ByteSink& sink);

  // The same, into a byte vector.
  void write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out);
  void flush(std::vector<uint8_t>& out);

 private:
  uint64_t pending_ = 0;
  uint8_t pending_bits_ = 0;
};

// Reads values of one width from a stream given to every call.
class BitUnpacker {
 public:
  // Stops with "assertion failed: num_bits <= 7 * 8 || num_bits == 64" for 57 to 63.
  explicit BitUnpacker(uint8_t num_bits);

  uint8_t num_bits() const { return num_bits_; }

  // The value at idx. REQUIRES: its first byte lies within data (a broken invariant else).
  uint64_t get(uint32_t idx, Bytes data) const {
    if (num_bits_ == 0) return 0;
    uint64_t bit = uint64_t{idx} * num_bits_;
    uint64_t byte = bit >> 3;
    if (byte + 8 <= data.size()) {
      uint64_t w;
      std::memcpy(&w, data.data() + byte, 8);
      return (w >> (bit & 7)) & mask_;
    }
    return get_slow_path(byte, static_cast<uint32_t>(bit & 7), data);
  }
  uint64_t get_slow_path(uint64_t byte_offset, uint32_t shift, Bytes data) const;

  // Values of start .. start + out.size() into out, for widths up to 32; stops with
  // "Requested index is out of bounds." when the data is too short.
  void get_batch_u32s(uint32_t start, Bytes data, std::span<uint32_t> out) const;

  // Replaces out with the indexes in first..last whose value lies in lo..=hi, ascending.
  void get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t last, Bytes data,
                               std::vector<uint32_t>& out) const;

 private:
  uint64_t mask_;
  uint8_t num_bits_;
};

}  // namespace brennox::bitpacker
