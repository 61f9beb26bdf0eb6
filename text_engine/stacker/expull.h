// An append-only byte list in the arena, made of blocks that double in size from 8 up to
// 32,768 data bytes, each followed by the u32 address of the next block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "text_engine/stacker/memory_arena.h"

namespace brennox::stacker {

// The list handle: a plain value stored inside hash-map values, copied in and out.
struct ExpUnrolledLinkedList {
  Addr first_block = Addr::null();
  Addr write_pos = Addr::null();
  uint16_t free_in_block = 0;
  uint16_t block_count = 2;

  // Appends every byte written to the list, in order.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& output) const;
};
static_assert(std::is_trivially_copyable_v<ExpUnrolledLinkedList>);

// Data bytes of the k-th block (k counted as block_count after it was added).
constexpr uint32_t expull_block_size(uint32_t k) { return 1u << (k < 15 ? k : 15); }

class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(list), arena_(arena) {}

  void extend_from_slice(std::span<const uint8_t> bytes);
  // Appends the engine's u32 variable-length form (1 to 5 bytes). Inline for the common case
  // of a tail block with room for the longest form: no copy through a scratch buffer.
  void write_u32_vint(uint32_t v) {
    if (list_.free_in_block < 5) return write_u32_vint_across_blocks(v);
    uint8_t* p = arena_.ptr(list_.write_pos);
    uint32_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v | 0x80);
    list_.write_pos = list_.write_pos.offset(n);
    list_.free_in_block = static_cast<uint16_t>(list_.free_in_block - n);
  }

 private:
  void write_u32_vint_across_blocks(uint32_t v);
  void add_block();

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace brennox::stacker
