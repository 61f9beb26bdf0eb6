// An open-addressing hash map from byte keys to fixed-size values whose entries live in a
// MemoryArena: each entry is a u16 key length, the key bytes, then the value bytes. Keys
// longer than 65,535 bytes are cut to their first 65,535 bytes.
//
// Thread safety: none; a map belongs to one indexing worker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_engine/stacker/memory_arena.h"

namespace brennox::stacker {

inline constexpr uint32_t kMurmur2M = 0x5bd1e995;

// MurmurHash2's steps, for callers that hold a key's words in registers: one 4-byte word
// (little-endian) mixed into h, the last 1 to 3 bytes, and the final avalanche.
inline uint32_t murmur2_mix(uint32_t h, uint32_t k) {
  k *= kMurmur2M;
  k ^= k >> 24;
  k *= kMurmur2M;
  return (h * kMurmur2M) ^ k;
}
inline uint32_t murmur2_tail(uint32_t h, uint32_t tail_bytes) {
  return (h ^ tail_bytes) * kMurmur2M;
}
inline uint32_t murmur2_finish(uint32_t h) {
  h ^= h >> 13;
  h *= kMurmur2M;
  return h ^ (h >> 15);
}

// 32-bit MurmurHash2 of the bytes with the given seed. Inline: it runs once per token.
inline uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed) {
  size_t len = key.size();
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const uint8_t* data = key.data();
  while (len >= 4) {
    const uint32_t k = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                       (uint32_t{data[3]} << 24);  // little-endian, whatever the host
    h = murmur2_mix(h, k);
    data += 4;
    len -= 4;
  }
  uint32_t tail = 0;
  switch (len) {
    case 3:
      tail ^= uint32_t{data[2]} << 16;
      [[fallthrough]];
    case 2:
      tail ^= uint32_t{data[1]} << 8;
      [[fallthrough]];
    case 1:
      tail ^= uint32_t{data[0]};
      h = murmur2_tail(h, tail);
      break;
    default:
      break;
  }
  return murmur2_finish(h);
}
inline constexpr uint32_t kArenaHashSeed = 0xC13F64AFu;

struct KeyValue {
  uint32_t entry_addr = Addr::kNull;
  uint32_t hash = 0;
  bool is_not_empty_ref() const { return entry_addr != Addr::kNull; }
};

// A map that owns no arena: every operation is handed the arena its entries live in.
class SharedArenaHashMap {
 public:
  static constexpr size_t kMaxKeyLen = 65535;

  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // REQUIRES: capacity is a power of two.
  explicit SharedArenaHashMap(size_t capacity);

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return table_.size(); }
  // Memory of the table: cells times 8 bytes.
  uint64_t mem_usage() const { return uint64_t{table_.size()} * sizeof(KeyValue); }
  void resize();

  // The hash under which the map files a key (of at most kMaxKeyLen bytes).
  static uint32_t hash_key(std::span<const uint8_t> key) {
    return murmurhash2(key, kArenaHashSeed);
  }

  // Finds the key's entry or creates it, calls updater(std::optional<V>) with the current
  // value (none for a new entry), stores its result as the value and returns the value's
  // address.
  template <typename V, typename F>
  Addr mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    return mutate_or_create_hashed<V>(key, hash_key(key), arena, std::forward<F>(updater));
  }
  // mutate_or_create for a key whose hash_key the caller already has.
  // REQUIRES: key.size() <= kMaxKeyLen and hash == hash_key(key).
  template <typename V, typename F>
  Addr mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                               F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
    auto [cell, found] = probe(key, hash, arena);
    if (found) {
      Addr value_addr = Addr(table_[cell].entry_addr).offset(2 + static_cast<uint32_t>(key.size()));
      V current = arena.read<V>(value_addr);
      V next = updater(std::optional<V>(current));
      arena.write_at<V>(value_addr, next);
      return value_addr;
    }
    V value = updater(std::optional<V>());
    Addr entry = arena.allocate(static_cast<uint32_t>(2 + key.size() + sizeof(V)));
    uint8_t* p = arena.ptr(entry);
    uint16_t len16 = static_cast<uint16_t>(key.size());
    std::memcpy(p, &len16, 2);
    if (!key.empty()) std::memcpy(p + 2, key.data(), key.size());
    std::memcpy(p + 2 + key.size(), &value, sizeof(V));
    table_[cell] = KeyValue{entry.raw(), hash};
    ++len_;
    return entry.offset(2 + static_cast<uint32_t>(key.size()));
  }

  // Cache hints for a caller that knows its next keys; neither changes the map. The first
  // brings the key's first cell closer; the second reads that cell and, when it holds an
  // entry of the same hash, brings the entry's first `entry_len` bytes closer.
  void prefetch_cell(uint32_t hash) const { __builtin_prefetch(&table_[first_cell(hash)]); }
  void prefetch_entry(uint32_t hash, const MemoryArena& arena, uint32_t entry_len) const {
    const KeyValue& kv = table_[first_cell(hash)];
    if (!kv.is_not_empty_ref() || kv.hash != hash) return;
    const uint8_t* p = arena.ptr(Addr(kv.entry_addr));
    __builtin_prefetch(p);
    __builtin_prefetch(p + entry_len - 1);
  }
  // The value address of the key's entry, if any, for a key whose hash_key the caller has.
  // REQUIRES: key.size() <= kMaxKeyLen and hash == hash_key(key).
  std::optional<Addr> get_hashed(std::span<const uint8_t> key, uint32_t hash,
                                 const MemoryArena& arena) const {
    auto [cell, found] = probe(key, hash, arena);
    if (!found) return std::nullopt;
    return Addr(table_[cell].entry_addr).offset(2 + static_cast<uint32_t>(key.size()));
  }
  template <typename V, typename F>
  Addr mutate_or_create(std::string_view key, MemoryArena& arena, F&& updater) {
    return mutate_or_create<V>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), arena,
        std::forward<F>(updater));
  }

  // The value address of the key's entry, if any.
  std::optional<Addr> get(std::span<const uint8_t> key, const MemoryArena& arena) const;

  // Calls f(key bytes, value address) for each entry in table order.
  template <typename F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const KeyValue& kv : table_) {
      if (!kv.is_not_empty_ref()) continue;
      Addr a(kv.entry_addr);
      uint16_t klen = arena.read<uint16_t>(a);
      f(arena.slice(a.offset(2), klen), a.offset(2 + uint32_t{klen}));
    }
  }

  const std::vector<KeyValue>& table() const { return table_; }

 private:
  size_t first_cell(uint32_t hash) const { return (uint64_t{hash} + 1) & mask_; }
  // The cell holding the key, or the empty cell where it belongs.
  std::pair<size_t, bool> probe(std::span<const uint8_t> key, uint32_t hash,
                                const MemoryArena& arena) const;

  std::vector<KeyValue> table_;
  size_t mask_;
  size_t len_ = 0;
};

// A SharedArenaHashMap together with its own arena.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  explicit ArenaHashMap(size_t capacity) : map_(capacity) {}

  template <typename V, typename F>
  Addr mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <typename V, typename F>
  Addr mutate_or_create(std::string_view key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  std::optional<Addr> get(std::span<const uint8_t> key) const { return map_.get(key, arena_); }

  size_t len() const { return map_.len(); }
  size_t capacity() const { return map_.capacity(); }
  // Table memory plus arena pages.
  uint64_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }
  SharedArenaHashMap& map() { return map_; }
  const SharedArenaHashMap& map() const { return map_; }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace brennox::stacker
