// The indexing memory arena: fixed 1 MiB pages addressed by 32-bit addresses (page id in the
// high 12 bits, offset in the low 20). Nothing is freed until the whole arena goes.
//
// Thread safety: none; an arena belongs to one indexing worker.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace brennox::stacker {

class Addr {
 public:
  static constexpr uint32_t kNull = 0xFFFFFFFFu;
  static constexpr uint32_t kOffsetBits = 20;

  constexpr Addr() = default;
  constexpr explicit Addr(uint32_t raw) : raw_(raw) {}
  static constexpr Addr null() { return Addr(kNull); }
  static constexpr Addr new_addr(uint32_t page_id, uint32_t offset) {
    return Addr((page_id << kOffsetBits) | offset);
  }

  constexpr bool is_null() const { return raw_ == kNull; }
  constexpr uint32_t page_id() const { return raw_ >> kOffsetBits; }
  constexpr uint32_t page_local_addr() const { return raw_ & ((1u << kOffsetBits) - 1); }
  constexpr uint32_t raw() const { return raw_; }
  constexpr Addr offset(uint32_t n) const { return Addr(raw_ + n); }
  bool operator==(const Addr&) const = default;

 private:
  uint32_t raw_ = kNull;
};

class MemoryArena {
 public:
  static constexpr uint32_t kPageSize = 1u << 20;  // 1,048,576 bytes
  static constexpr uint32_t kMaxPages = 4096;

  MemoryArena();
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // The address of n fresh zeroed bytes within one page. REQUIRES: n <= kPageSize.
  Addr allocate(uint32_t n);
  // Starts a new page whose first n bytes are taken; "assertion failed: page_id < 4096" when
  // the arena already holds 4096 pages.
  Addr add_page(uint32_t n);

  // Pages times the page size: the memory the indexing budget counts.
  uint64_t mem_usage() const { return uint64_t{pages_.size()} * kPageSize; }
  size_t num_pages() const { return pages_.size(); }

  uint8_t* ptr(Addr a) { return pages_[a.page_id()].data.get() + a.page_local_addr(); }
  const uint8_t* ptr(Addr a) const { return pages_[a.page_id()].data.get() + a.page_local_addr(); }
  std::span<const uint8_t> slice(Addr a, size_t len) const { return {ptr(a), len}; }
  std::span<uint8_t> slice_mut(Addr a, size_t len) { return {ptr(a), len}; }

  template <typename T>
  T read(Addr a) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, ptr(a), sizeof(T));
    return v;
  }
  template <typename T>
  void write_at(Addr a, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr(a), &v, sizeof(T));
  }

 private:
  // Pages are anonymous mappings: the kernel supplies zero pages on first touch, so a page
  // that is counted but never written costs neither memory nor time.
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  struct Page {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    uint32_t page_id = 0;
    uint32_t len = 0;
  };

  std::vector<Page> pages_;
};

}  // namespace brennox::stacker
