/*
 * Wraps glibc's heap trim and anonymous page mappings for the functions and the allocator of the
 * header.
 */
#include "src/common/release_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

namespace kovadb {

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace heap_detail {

void* map_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not as null, so a null test would miss it.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_pages(void* p, size_t bytes) { munmap(p, bytes); }

}  // namespace heap_detail
}  // namespace kovadb
