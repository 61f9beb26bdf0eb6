// CRC-32 with the IEEE polynomial (the zlib/PNG checksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovadb {

uint32_t crc32(const void* data, size_t size);
inline uint32_t crc32(std::span<const uint8_t> data) { return crc32(data.data(), data.size()); }

// Incremental form: Crc32 c; c.update(...); c.value().
class Crc32 {
 public:
  void update(const void* data, size_t size);
  uint32_t value() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

}  // namespace kovadb
