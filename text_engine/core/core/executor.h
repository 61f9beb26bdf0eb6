// Executor: runs one function over a list of items and returns the results in item order,
// either one after the other on the calling thread or spread over a small pool of threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/core/error/error.h"

namespace brennox::core {

// A fixed set of named worker threads taking jobs from one queue. Thread-safe; destroying the
// pool finishes the queued jobs and joins the threads.
class ThreadPool {
 public:
  // Thread i is named `prefix` followed by i. A thread that cannot be started is SystemError
  // with the system's description; the threads started so far are stopped again.
  static error::Result<std::shared_ptr<ThreadPool>> create(size_t num_threads,
                                                           const std::string& prefix);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t num_threads() const;
  // Runs job(0) .. job(n - 1) on the pool and returns once every one of them has finished.
  // An exception thrown by a job is thrown again here, after all jobs are done.
  void run_scope(size_t n, const std::function<void(size_t)>& job) const;

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// SingleThread (no pool) or ThreadPool. Copies share the pool.
class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  static error::Result<Executor> multi_thread(size_t num_threads, const std::string& prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // Applies f (callable from several threads at once) to every item; the results in item
  // order, or an error: on a single thread the first in item order (later items are not
  // processed), on a pool the first to arrive.
  template <typename T, typename Item, typename F>
  error::Result<std::vector<T>> map(F&& f, std::span<Item> items) const;

 private:
  explicit Executor(std::shared_ptr<const ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<const ThreadPool> pool_;
};

// "One of the mapped execution failed."
error::BrennoxError mapped_execution_failed();

template <typename T, typename Item, typename F>
error::Result<std::vector<T>> Executor::map(F&& f, std::span<Item> items) const {
  std::vector<T> out;
  if (pool_ == nullptr) {
    out.reserve(items.size());
    for (Item& item : items) {
      error::Result<T> r = f(item);
      if (!r.has_value()) return kovadb::unexpected(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  std::vector<std::optional<T>> slots(items.size());
  std::mutex mutex;
  std::optional<error::BrennoxError> first_error;  // guarded by mutex
  pool_->run_scope(items.size(), [&](size_t i) {
    error::Result<T> r = f(items[i]);
    std::lock_guard lock(mutex);
    if (!r.has_value()) {
      if (!first_error) first_error = std::move(r).error();
      return;
    }
    slots[i].emplace(std::move(r).value());
  });
  if (first_error) return kovadb::unexpected(std::move(*first_error));
  out.reserve(items.size());
  for (std::optional<T>& slot : slots) {
    if (!slot) return kovadb::unexpected(mapped_execution_failed());
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace brennox::core
