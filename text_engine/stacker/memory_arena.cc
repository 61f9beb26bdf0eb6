#include "text_engine/stacker/memory_arena.h"

#include <new>

#include "src/common/check.h"

namespace brennox::stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  add_page(0);
}

Addr MemoryArena::allocate(uint32_t n) {
  KOVA_CHECK(n <= kPageSize, "arena allocation larger than a page");
  Page& last = pages_.back();
  if (uint64_t{last.len} + n <= kPageSize) {
    Addr a = Addr::new_addr(last.page_id, last.len);
    last.len += n;
    return a;
  }
  return add_page(n);
}

Addr MemoryArena::add_page(uint32_t n) {
  uint32_t page_id = static_cast<uint32_t>(pages_.size());
  KOVA_CHECK(page_id < kMaxPages, "assertion failed: page_id < 4096");
  // calloc: zero-filled, and the kernel hands out untouched zero pages lazily.
  auto* data = static_cast<uint8_t*>(std::calloc(kPageSize, 1));
  if (data == nullptr) throw std::bad_alloc();
  pages_.push_back(Page{std::unique_ptr<uint8_t, FreeDeleter>(data), page_id, n});
  return Addr::new_addr(page_id, 0);
}

}  // namespace brennox::stacker
