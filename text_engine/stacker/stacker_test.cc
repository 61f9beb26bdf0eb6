/*
 * Pins down the exact memory layout of the arena, the byte lists and the hash map, then checks
 * their contents against standard containers. Everything rests on the arena: lists and maps hold
 * addresses into it, so a value is read back through the same arena that took the write. Expected
 * addresses, block counts and capacities are written out as numbers, so a change in growth policy
 * fails here even if the data still round-trips. Random input uses fixed seeds, which makes
 * failures repeatable.
 */
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/common/binary.h"
#include "text_engine/stacker/arena_hashmap.h"
#include "text_engine/stacker/expull.h"
#include "text_engine/stacker/memory_arena.h"

namespace brennox::stacker {
namespace {

// The span borrows the characters, so the string must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MurmurHash2Test, PublishedVectors) {
  // The verification value of the published algorithm: hash keys {0}, {0,1}, ... of lengths
  // 0..255 with seed 256 - length, then hash the 256 little-endian results with seed 0.
  std::vector<uint8_t> key(256);
  std::vector<uint8_t> hashes(256 * 4);
  for (uint32_t i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // The span stops before key[i]: round 0 hashes nothing with seed 256, round 3 hashes {0, 1, 2}
    // with seed 253.
    uint32_t h = murmurhash2(std::span<const uint8_t>(key.data(), i), 256 - i);
    std::memcpy(&hashes[i * 4], &h, 4);
  }
  uint32_t final_hash = murmurhash2(hashes, 0);
  EXPECT_EQ(final_hash, 0x27864C1Eu);
  EXPECT_EQ(murmurhash2({}, 0), 0u);
}

TEST(MemoryArenaTest, AllocationAndPages) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.mem_usage(), uint64_t{1} << 20);
  Addr a = arena.allocate(10);
  EXPECT_EQ(a.raw(), 0u);
  // 10 + 1,048,556 bytes are now taken, which leaves exactly 10 in page 0.
  Addr b = arena.allocate(MemoryArena::kPageSize - 20);
  EXPECT_EQ(b.raw(), 10u);
  Addr c = arena.allocate(10);  // exactly fills the page
  EXPECT_EQ(c.page_id(), 0u);
  Addr d = arena.allocate(1);  // does not fit: new page at offset 0
  EXPECT_EQ(d.raw(), 1u << 20);
  EXPECT_EQ(d.page_id(), 1u);
  EXPECT_EQ(d.page_local_addr(), 0u);
  EXPECT_EQ(arena.mem_usage(), uint64_t{2} << 20);
  arena.write_at<uint64_t>(d.offset(0), 0x1122334455667788u);
  // New bytes are zero.
  EXPECT_EQ(arena.read<uint64_t>(b), 0u);
  // Allocations are packed without alignment: d took one byte, so e starts at offset 1. Typed
  // access works there because the arena copies with memcpy.
  Addr e = arena.allocate(8);
  EXPECT_EQ(e.raw(), (1u << 20) + 1);
  EXPECT_EQ(arena.read<uint8_t>(d), 0x88);
}

TEST(MemoryArenaTest, PageLimit) {
  MemoryArena arena;
  // The constructor already made page 0, so this adds 4,095 pages. They are never touched, so the
  // 4 GiB is address space rather than memory.
  for (int i = 1; i < 4096; ++i) arena.add_page(0);
  EXPECT_EQ(arena.num_pages(), 4096u);
  EXPECT_EQ(arena.mem_usage(), uint64_t{4096} << 20);
  try {
    // Page id 4096 would need 13 bits, and an address has 12 for it.
    arena.add_page(0);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
}

TEST(ExpUnrolledLinkedListTest, BlockGrowth) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_TRUE(out.empty());
  ExpUnrolledLinkedListWriter w(list, arena);

  uint8_t byte = 1;
  w.extend_from_slice({&byte, 1});
  EXPECT_EQ(arena.read<uint8_t>(list.first_block), 1);
  // The count starts at 2, so the first block is number 3 and holds 1 << 3 = 8 bytes.
  EXPECT_EQ(list.block_count, 3);
  EXPECT_EQ(list.free_in_block, 7);
  // Allocating zero bytes takes nothing and returns the next free address, which shows how much
  // the list has used.
  Addr before_second = arena.allocate(0);
  EXPECT_EQ(before_second.raw(), 12u);  // the first block took 8 + 4 bytes

  std::vector<uint8_t> seven(7, 2);
  // Filling a block exactly does not open the next one; that waits for another byte.
  w.extend_from_slice(seven);
  EXPECT_EQ(list.free_in_block, 0);
  w.extend_from_slice({&byte, 1});  // the 9th byte opens a 16 + 4 byte block
  EXPECT_EQ(list.block_count, 4);
  EXPECT_EQ(list.free_in_block, 15);
  EXPECT_EQ(arena.allocate(0).raw(), 12u + 20u);

  // The first three blocks hold 8 + 16 + 32 = 56 bytes and 9 are written, so 47 more fill the
  // second and third to the end.
  std::vector<uint8_t> fill(56 - 9, 3);
  w.extend_from_slice(fill);
  EXPECT_EQ(list.block_count, 5);
  EXPECT_EQ(list.free_in_block, 0);
}

TEST(ExpUnrolledLinkedListTest, RoundTripsAndCapsBlocks) {
  MemoryArena arena;
  std::mt19937 rng(7);
  // Interleave writes to several lists so that their blocks alternate in the arena.
  std::vector<ExpUnrolledLinkedList> lists(3);
  std::vector<std::vector<uint8_t>> expected(3);
  for (int round = 0; round < 2000; ++round) {
    size_t which = rng() % 3;
    std::vector<uint8_t> chunk(rng() % 700);
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    // A temporary writer is enough, because its progress is kept in the list handle and the arena.
    ExpUnrolledLinkedListWriter(lists[which], arena).extend_from_slice(chunk);
    expected[which].insert(expected[which].end(), chunk.begin(), chunk.end());
  }
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> out;
    lists[i].read_to_end(arena, out);
    EXPECT_EQ(out, expected[i]);
    // Blocks up to number 13 hold only 16,376 bytes together, while a list here receives about
    // 233,000 on average.
    EXPECT_GT(lists[i].block_count, 13);
  }

  // Past 13 blocks every new block holds 32,768 bytes.
  ExpUnrolledLinkedList big;
  ExpUnrolledLinkedListWriter w(big, arena);
  std::vector<uint8_t> data(8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 2048 + 4096 + 8192 + 16384 +
                            32768);  // 13 blocks, full
  w.extend_from_slice(data);
  EXPECT_EQ(big.block_count, 15);
  EXPECT_EQ(big.free_in_block, 0);
  uint8_t one = 9;
  w.extend_from_slice({&one, 1});
  EXPECT_EQ(big.block_count, 16);
  EXPECT_EQ(big.free_in_block, 32767);

  // u32 variable-length values read back with the engine's u32 reader.
  ExpUnrolledLinkedList ints;
  ExpUnrolledLinkedListWriter iw(ints, arena);
  // These sit at length boundaries: 127 is the last one-byte value and 1 << 28 the first of five
  // bytes. 300 becomes 0x2C 0x82, the high bit marking the final byte.
  std::vector<uint32_t> values = {0, 1, 127, 128, 300, 1u << 28, 0xFFFFFFFFu};
  for (uint32_t v : values) iw.write_u32_vint(v);
  std::vector<uint8_t> encoded;
  ints.read_to_end(arena, encoded);
  std::span<const uint8_t> r(encoded);
  for (uint32_t v : values) EXPECT_EQ(common::read_vint_u32(r), v);
  // The reader advances r, so an empty span proves that no stray bytes were written between or
  // after the values.
  EXPECT_TRUE(r.empty());
}

TEST(ArenaHashMapTest, GrowthPoints) {
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  auto add_one = [](std::optional<uint32_t> v) { return v ? *v + 1 : 1u; };
  map.mutate_or_create<uint32_t>("a", add_one);
  map.mutate_or_create<uint32_t>("b", add_one);
  EXPECT_EQ(map.capacity(), 4u);
  // The size check runs before the lookup and grows the table once it is half full: 2 of 4 cells
  // here, 4 of 8 when "e" arrives.
  map.mutate_or_create<uint32_t>("a", add_one);  // existing key: still resizes first
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.len(), 2u);
  map.mutate_or_create<uint32_t>("c", add_one);
  map.mutate_or_create<uint32_t>("d", add_one);
  EXPECT_EQ(map.capacity(), 8u);
  map.mutate_or_create<uint32_t>("e", add_one);
  EXPECT_EQ(map.capacity(), 16u);
  // The count of 2 has to survive both resizes.
  EXPECT_EQ(map.arena().read<uint32_t>(*map.get(bytes_of("a"))), 2u);
  EXPECT_EQ(map.mem_usage(), 16u * 8u + (uint64_t{1} << 20));
}

TEST(ArenaHashMapTest, MatchesReferenceAndIteratesOnce) {
  ArenaHashMap map;
  std::map<std::string, uint64_t> ref;
  std::mt19937 rng(3);
  for (int i = 0; i < 50'000; ++i) {
    std::string key = "k" + std::to_string(rng() % 20'000);
    if (i % 97 == 0) key.clear();  // the empty key is a key like any other
    map.mutate_or_create<uint64_t>(key, [](std::optional<uint64_t> v) { return v ? *v + 3 : 1; });
    // The right side of an assignment is evaluated first, so count() runs before ref[key] on the
    // left can create the entry.
    ref[key] = ref.count(key) ? ref[key] + 3 : 1;
  }
  EXPECT_EQ(map.len(), ref.size());
  std::map<std::string, uint64_t> seen;
  map.for_each([&](std::span<const uint8_t> key, Addr value) {
    std::string k(key.begin(), key.end());
    // Without this check a key visited twice would just overwrite its entry and go unnoticed.
    EXPECT_EQ(seen.count(k), 0u);
    seen[k] = map.arena().read<uint64_t>(value);
  });
  EXPECT_EQ(seen, ref);
  EXPECT_FALSE(map.get(bytes_of("absent")).has_value());
}

TEST(ArenaHashMapTest, EqualHashesProbeConsecutively) {
  // Find two short keys with the same hash.
  std::unordered_map<uint32_t, std::string> by_hash;
  std::string first, second;
  for (uint64_t i = 0;; ++i) {
    std::string k = "t" + std::to_string(i);
    uint32_t h = murmurhash2(bytes_of(k), kArenaHashSeed);
    // emplace keeps the existing entry on a clash, so it->second is still the earlier key with
    // this hash.
    auto [it, inserted] = by_hash.emplace(h, k);
    if (!inserted) {
      first = it->second;
      second = k;
      break;
    }
  }
  SharedArenaHashMap map(1024);
  MemoryArena arena;
  map.mutate_or_create<uint32_t>(first, arena, [](auto) { return 1u; });
  map.mutate_or_create<uint32_t>(second, arena, [](auto) { return 2u; });
  EXPECT_EQ(map.len(), 2u);
  uint32_t hash = murmurhash2(bytes_of(first), kArenaHashSeed);
  // Probing starts one cell past the hash, wrapped by the mask: a hash of 1023 starts at cell 0.
  // The second key finds that cell taken and moves to the next.
  size_t cell = (uint64_t{hash} + 1) & 1023;
  EXPECT_EQ(map.table()[cell].hash, hash);
  EXPECT_EQ(map.table()[(cell + 1) & 1023].hash, hash);
  // Distinct values show that keys are told apart by their bytes, not by hash alone.
  EXPECT_EQ(arena.read<uint32_t>(*map.get(bytes_of(first), arena)), 1u);
  EXPECT_EQ(arena.read<uint32_t>(*map.get(bytes_of(second), arena)), 2u);
}

TEST(ArenaHashMapTest, LongKeysAreCut) {
  ArenaHashMap map;
  std::string long_key(70'000, 'x');
  std::string other = long_key;
  other.back() = 'y';  // differs only after the cut
  map.mutate_or_create<uint32_t>(long_key, [](std::optional<uint32_t> v) { return v ? 7u : 1u; });
  // Both keys are the same after the cut to 65,535 bytes, so this call finds the first entry and
  // stores 7 instead of adding one.
  map.mutate_or_create<uint32_t>(other, [](std::optional<uint32_t> v) { return v ? 7u : 1u; });
  EXPECT_EQ(map.len(), 1u);
  map.for_each([&](std::span<const uint8_t> key, Addr value) {
    EXPECT_EQ(key.size(), 65'535u);
    EXPECT_EQ(map.arena().read<uint32_t>(value), 7u);
  });
}

}  // namespace
}  // namespace brennox::stacker
