// Stamper: the counter that hands out opstamps, which order the adds, deletes and commits of
// one writer. Clones share the counter; any thread may take stamps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace brennox::indexer {

using Opstamp = uint64_t;

class Stamper {
 public:
  explicit Stamper(Opstamp start = 0) : counter_(std::make_shared<std::atomic<uint64_t>>(start)) {}

  // The value before a sequentially consistent add of 1: stamps taken on different threads
  // are distinct and totally ordered.
  Opstamp next_opstamp() const { return counter_->fetch_add(1, std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace brennox::indexer
