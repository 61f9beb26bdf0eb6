#include "text_engine/stacker/memory_arena.h"

#include <sys/mman.h>

#include <new>

#include "src/common/check.h"

namespace brennox::stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  add_page(0);
}

void MemoryArena::FreeDeleter::operator()(uint8_t* p) const { ::munmap(p, kPageSize); }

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
  // An anonymous mapping is zero-filled and lazily backed. (calloc is not: once a freed page
  // has raised the allocator's mmap threshold, it clears each 1 MiB page on the heap.)
  void* mapped =
      ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* data = static_cast<uint8_t*>(mapped);
  pages_.push_back(Page{std::unique_ptr<uint8_t, FreeDeleter>(data), page_id, n});
  return Addr::new_addr(page_id, 0);
}

}  // namespace brennox::stacker
