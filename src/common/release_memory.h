// Returning freed heap memory to the operating system, and an allocator for large scratch
// arrays that takes their pages from the system directly.
#pragma once

#include <cstddef>
#include <new>

namespace kovadb {

// Hands the free pages of the process heap back to the operating system (all of the
// allocator's arenas). It walks the whole heap, so call it only after an operation that freed
// many megabytes at once, such as a large batch build. Does nothing where the C library offers
// no such call.
void release_free_heap();

// Operations that handled fewer bytes than this leave the heap alone.
inline constexpr size_t kReleaseHeapBytes = size_t{8} << 20;

// release_free_heap() after an operation that handled `bytes` of data (a batch's vectors, the
// vectors of a rebuilt index), when that is at least kReleaseHeapBytes: only then do enough
// pages come free to be worth the walk, and small writes do not pay for it.
inline void release_free_heap_after(size_t bytes) {
  if (bytes >= kReleaseHeapBytes) release_free_heap();
}

namespace heap_detail {
// Blocks of at least this many bytes are mapped from the system by PageAllocator.
inline constexpr size_t kMappedBytes = size_t{64} << 10;
void* map_pages(size_t bytes);
void unmap_pages(void* p, size_t bytes);
}  // namespace heap_detail

// An allocator for scratch arrays that grow large on worker threads (visit marks sized by the
// graph). Blocks of 64 KiB or more are mapped from the system and unmapped when freed, so that
// they go back to it at once instead of staying as free space in the allocating thread's heap
// arena, which the C library does not return while the arena is otherwise idle. Smaller blocks
// come from operator new.
template <typename T>
class PageAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned element type");

 public:
  using value_type = T;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes >= heap_detail::kMappedBytes) {
      return static_cast<T*>(heap_detail::map_pages(bytes));
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= heap_detail::kMappedBytes) {
      heap_detail::unmap_pages(p, bytes);
    } else {
      ::operator delete(p);
    }
  }

  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kovadb
