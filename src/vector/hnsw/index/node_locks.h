// NodeLocks: one one-byte lock per graph node, for the builders that link nodes concurrently,
// and Locked, which holds one node's lock for a scope.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kovadb::hnsw {

// 0 free, 1 held, 2 held with (possibly) sleeping waiters. Most holds are a read of a list, so
// a waiter spins briefly first; a hold that prunes a list takes longer, and then waiters sleep
// on the byte instead of yielding in a loop, and the holder wakes them when it releases.
class NodeLocks {
 public:
  explicit NodeLocks(size_t n) : bytes_(std::make_unique<std::atomic<uint8_t>[]>(n)) {}

  [[gnu::always_inline]] void lock(uint32_t i) {
    std::atomic<uint8_t>& b = bytes_[i];
    uint8_t expected = 0;
    if (b.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                  std::memory_order_relaxed)) [[likely]] {
      return;
    }
    wait_for(b);
  }
  [[gnu::always_inline]] void unlock(uint32_t i) {
    std::atomic<uint8_t>& b = bytes_[i];
    if (b.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      b.notify_all();
  }

  // Fetches the line of node i's lock for writing, so that a lock() soon after finds it at
  // hand (most of a free lock's cost is that line's trip from the core that last took it).
  void prefetch(uint32_t i) const { __builtin_prefetch(&bytes_[i], 1); }

  // One pause of a spinning wait.
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  // The wait for a lock found held, kept out of line so that the free case inlines.
  [[gnu::noinline]] static void wait_for(std::atomic<uint8_t>& b) {
    uint8_t expected = 0;
    // Test before exchanging, so that waiters spin on a shared copy of the cache line.
    for (unsigned spins = 0; spins < kSpins; ++spins) {
      cpu_relax();
      if (b.load(std::memory_order_relaxed) != 0) continue;
      expected = 0;
      if (b.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
        return;
      }
    }
    while (b.exchange(2, std::memory_order_acquire) != 0) b.wait(2, std::memory_order_relaxed);
  }

  static constexpr unsigned kSpins = 128;  // pauses before a waiter sleeps
  std::unique_ptr<std::atomic<uint8_t>[]> bytes_;
};

// Holds one node's lock for a scope.
template <typename Locks>
class Locked {
 public:
  Locked(Locks& locks, uint32_t node) : locks_(locks), node_(node) { locks_.lock(node_); }
  ~Locked() { locks_.unlock(node_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Locks& locks_;
  uint32_t node_;
};

}  // namespace kovadb::hnsw
