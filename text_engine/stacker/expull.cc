/*
 * Keeps a growing byte sequence in a chain of arena blocks, each followed by four bytes for the
 * next block's address. The writer appends at write_pos and links a new block when the current one
 * is full; read_to_end follows the links and joins the pieces.
 */
#include "text_engine/stacker/expull.h"

#include <algorithm>

#include "text_engine/common/binary.h"

namespace brennox::stacker {

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena,
                                        std::vector<uint8_t>& output) const {
  if (first_block.is_null()) return;
  Addr cur = first_block;
  uint32_t k = 3;
  while (k < block_count) {
    // Blocks before the last are full, so their whole size is copied and the link lies right after
    // it.
    uint32_t size = expull_block_size(k);
    auto data = arena.slice(cur, size);
    output.insert(output.end(), data.begin(), data.end());
    cur = Addr(arena.read<uint32_t>(cur.offset(size)));
    ++k;
  }
  uint32_t used = expull_block_size(block_count) - free_in_block;
  auto data = arena.slice(cur, used);
  output.insert(output.end(), data.begin(), data.end());
}

void ExpUnrolledLinkedListWriter::add_block() {
  list_.block_count = static_cast<uint16_t>(list_.block_count + 1);
  uint32_t size = expull_block_size(list_.block_count);
  Addr block = arena_.allocate(size + 4);
  if (list_.first_block.is_null()) {
    list_.first_block = block;
  } else {
    // With the previous block full, write_pos has moved just past its data, onto the link slot.
    arena_.write_at<uint32_t>(list_.write_pos, block.raw());
  }
  list_.write_pos = block;
  list_.free_in_block = static_cast<uint16_t>(size);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (list_.free_in_block == 0) add_block();
    // With 3 bytes free and 5 to write, 3 go here and the rest into a new block.
    size_t n = std::min<size_t>(list_.free_in_block, bytes.size());
    std::memcpy(arena_.ptr(list_.write_pos), bytes.data(), n);
    list_.write_pos = list_.write_pos.offset(static_cast<uint32_t>(n));
    list_.free_in_block = static_cast<uint16_t>(list_.free_in_block - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedListWriter::write_u32_vint_across_blocks(uint32_t v) {
  uint8_t buf[5];
  size_t n = common::serialize_vint_u32(v, buf);
  extend_from_slice(std::span<const uint8_t>(buf, n));
}

}  // namespace brennox::stacker
