// A batch search on a thread of its own, for a caller that takes each query's outcome while
// the later queries are still searched.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// Runs search_batch_with_metadata() with a completion hook on a thread of its own. The module
// builds each query's Python objects on the calling thread, under the interpreter lock, while
// this thread keeps the store lock: neither thread ever waits for the lock the other holds.
class BatchSearchThread {
 public:
  // Reaches the store under its owner's shared hold: called once on the searching thread, it
  // takes the hold, calls `search` with the store and releases the hold before it returns.
  using UnderHold = std::function<void(const std::function<void(const VectorStore&)>& search)>;

  // Starts the thread: under_hold() with the batch search of `queries` (each outcome handed
  // to `done`), then `ended()` once nothing more will be handed over, also when the search
  // threw (some queries then never reach `done`). Everything passed is borrowed until the
  // thread has been joined.
  BatchSearchThread(UnderHold under_hold, std::span<const std::vector<float>> queries, uint64_t k,
                    std::optional<uint64_t> ef, VectorStore::BatchDone done,
                    std::function<void()> ended);
  // Joins the thread.
  ~BatchSearchThread();
  BatchSearchThread(const BatchSearchThread&) = delete;
  BatchSearchThread& operator=(const BatchSearchThread&) = delete;

  // Joins the thread and rethrows what the search threw (an allocation failure).
  void finish();

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace kovadb::store
