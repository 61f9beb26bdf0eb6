#include "src/common/crc32.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace kovadb {

void Crc32::update(const void* data, size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    // zlib takes a uInt length; feed huge buffers in chunks.
    size_t chunk = std::min<size_t>(size, UINT_MAX / 2);
    crc_ = static_cast<uint32_t>(::crc32(crc_, p, static_cast<uInt>(chunk)));
    p += chunk;
    size -= chunk;
  }
}

uint32_t crc32(const void* data, size_t size) {
  Crc32 c;
  c.update(data, size);
  return c.value();
}

}  // namespace kovadb
