#include "text_engine/stacker/arena_hashmap.h"

#include <algorithm>

#include "src/common/check.h"

namespace brennox::stacker {

uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  size_t len = key.size();
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const uint8_t* data = key.data();
  while (len >= 4) {
    uint32_t k = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                 (uint32_t{data[3]} << 24);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= uint32_t{data[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{data[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{data[0]};
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(size_t capacity) {
  KOVA_CHECK(capacity > 0 && (capacity & (capacity - 1)) == 0,
             "hash map capacity must be a power of two");
  table_.assign(capacity, KeyValue{});
  mask_ = capacity - 1;
}

void SharedArenaHashMap::resize() {
  size_t new_len = std::max<size_t>(table_.size() * 2, 8);
  std::vector<KeyValue> next(new_len, KeyValue{});
  size_t mask = new_len - 1;
  for (const KeyValue& kv : table_) {
    if (!kv.is_not_empty_ref()) continue;
    uint64_t p = uint64_t{kv.hash} + 1;
    while (next[p & mask].is_not_empty_ref()) ++p;
    next[p & mask] = kv;
  }
  table_ = std::move(next);
  mask_ = mask;
}

std::pair<size_t, bool> SharedArenaHashMap::probe(std::span<const uint8_t> key, uint32_t hash,
                                                  const MemoryArena& arena) const {
  uint64_t p = uint64_t{hash} + 1;
  while (true) {
    size_t cell = p & mask_;
    const KeyValue& kv = table_[cell];
    if (!kv.is_not_empty_ref()) return {cell, false};
    if (kv.hash == hash) {
      Addr a(kv.entry_addr);
      uint16_t klen = arena.read<uint16_t>(a);
      if (klen == key.size() &&
          (klen == 0 || std::memcmp(arena.ptr(a.offset(2)), key.data(), klen) == 0)) {
        return {cell, true};
      }
    }
    ++p;
  }
}

std::optional<Addr> SharedArenaHashMap::get(std::span<const uint8_t> key,
                                            const MemoryArena& arena) const {
  if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
  uint32_t hash = murmurhash2(key, kArenaHashSeed);
  auto [cell, found] = probe(key, hash, arena);
  if (!found) return std::nullopt;
  return Addr(table_[cell].entry_addr).offset(2 + static_cast<uint32_t>(key.size()));
}

}  // namespace brennox::stacker
