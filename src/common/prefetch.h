// Asking the processor to fetch memory that is about to be read.
#pragma once

#include <cstddef>

namespace kovadb {

// Prefetches every 64-byte cache line of [data, data + bytes), from the line `data` starts on.
inline void prefetch_bytes(const void* data, size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

}  // namespace kovadb
