// AtomicBitVec: a fixed-size bit vector whose bits are set and tested from many threads at
// once without a lock (set with release order, tested with acquire order).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kovadb::hnsw {

// Bit i lives in word i / 64 at position i % 64, least significant first. Bits start clear
// and are never cleared again. Indices at or beyond len() read as clear and are not written.
// Thread-safe: set and test may race freely; a test that sees a bit set also sees every write
// the setter made before setting it.
class AtomicBitVec {
 public:
  AtomicBitVec() = default;
  explicit AtomicBitVec(size_t bits)
      : words_(std::make_unique<std::atomic<uint64_t>[]>((bits + 63) / 64)), bits_(bits) {
    for (size_t i = 0; i < (bits + 63) / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
  }

  size_t len() const { return bits_; }

  void set(size_t i) {
    if (i >= bits_) return;
    words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
  }
  bool test(size_t i) const {
    if (i >= bits_) return false;
    return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1u;
  }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t bits_ = 0;
};

}  // namespace kovadb::hnsw
