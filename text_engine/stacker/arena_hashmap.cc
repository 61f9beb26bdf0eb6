/*
 * Open addressing with linear probing over a power-of-two table whose cells hold an arena address
 * and the full hash. Lookups and inserts both go through probe, and resize rebuilds the cells
 * alone, leaving arena entries in place.
 */
#include "text_engine/stacker/arena_hashmap.h"

#include <algorithm>

#include "src/common/check.h"

namespace brennox::stacker {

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
  // The stored hash is enough to place an entry again, so no key is read or compared.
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
  // Ends at an empty cell, which exists because inserting grows the table before it gets more than
  // half full.
  uint64_t p = uint64_t{hash} + 1;
  while (true) {
    size_t cell = p & mask_;
    const KeyValue& kv = table_[cell];
    if (!kv.is_not_empty_ref()) return {cell, false};
    // Comparing hashes first avoids most arena reads; equal hashes still need the length and bytes
    // checked.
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
  return get_hashed(key, hash_key(key), arena);
}

}  // namespace brennox::stacker
