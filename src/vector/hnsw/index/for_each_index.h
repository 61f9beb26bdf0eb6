// for_each_index: runs a function over a range of indices on the shared data-parallel pool,
// stopping the distribution of further indices at the first call that asks to.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

namespace kovadb::hnsw {

// Calls fn(i) for every i in [begin, end) on the shared data-parallel pool, in any order and
// from any worker. fn returns false to stop the distribution of further indices (indices
// already running finish). Returns when every started call has returned.
template <typename F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  std::atomic<bool> stop{false};
#if defined(__SANITIZE_THREAD__)
  // libtbb is not built with the thread sanitizer, which therefore cannot see how the pool
  // hands tasks between threads and reports its internals. Under the sanitizer the indices go
  // to plain threads, so that it checks the build's own synchronisation.
  std::atomic<size_t> next{begin};
  auto worker = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= end) break;
      if (!fn(i)) stop.store(true, std::memory_order_relaxed);
    }
  };
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
#else
  tbb::task_group_context context;
  tbb::parallel_for(
      tbb::blocked_range<size_t>(begin, end, 16),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          if (stop.load(std::memory_order_relaxed)) return;
          if (!fn(i)) {
            stop.store(true, std::memory_order_relaxed);
            context.cancel_group_execution();
            return;
          }
        }
      },
      context);
#endif
}

}  // namespace kovadb::hnsw
