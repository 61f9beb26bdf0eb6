// The shared data-parallel pool, as the graph build and the store's batch search use it:
// for_each_index spreads a range of indices over its threads, on_pool_threads runs one function
// once per thread. Those layers start their parallel work through these two only.
//
// Under ThreadSanitizer both run on plain std::threads instead. libtbb is not built with the
// sanitizer, which therefore cannot see how the pool hands tasks between threads and reports
// the fields of the pool's own tasks; on plain threads what it checks is the build's own
// synchronisation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace kovadb::hnsw {

// Calls fn() once per thread of the pool, in parallel as far as the pool has threads free, and
// returns when every call has returned. The calls are meant to share their work (through a
// shared counter, say), so that it does not matter how many of them run at once.
template <typename F>
void on_pool_threads(F&& fn) {
#if defined(__SANITIZE_THREAD__)
  // At least two threads, so that the calls overlap on a one-core machine as well.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) threads.emplace_back([&fn] { fn(); });
  for (auto& t : threads) t.join();
#else
  // fn is held by value, so that the pool's tasks reach its captures as directly as they would
  // reach those of a lambda passed to parallel_for itself.
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::parallel_for(0, threads, [fn = std::forward<F>(fn)](int) { fn(); });
#endif
}

// Calls fn(i) for every i in [begin, end) on the shared data-parallel pool, in any order and
// from any worker. fn returns false to stop the distribution of further indices (indices
// already running finish). Returns when every started call has returned.
template <typename F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  std::atomic<bool> stop{false};
#if defined(__SANITIZE_THREAD__)
  std::atomic<size_t> next{begin};
  on_pool_threads([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= end) break;
      if (!fn(i)) stop.store(true, std::memory_order_relaxed);
    }
  });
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
