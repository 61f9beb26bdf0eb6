// ThreadPool: a fixed set of named threads running submitted jobs in submission order (FIFO).
// The segment updater runs one with a single thread for its register jobs and one with four
// threads for merges.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace brennox::indexer {

namespace thread_pool {
struct State;
}

// A job that may own move-only state. Empty jobs are not allowed.
class PoolJob {
 public:
  PoolJob() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, PoolJob>)
  PoolJob(F f)  // NOLINT: implicit, so that lambdas convert
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f_(std::move(f)) {}
    void run() override { f_(); }
    F f_;
  };
  std::unique_ptr<Base> impl_;
};

// Thread-safe. Every thread catches whatever a job throws and hands it to the pool's
// exception handler (or drops it when there is none), then goes on with the next job.
//
// Destruction stops the pool after the queued jobs have run and joins its threads; a thread of
// the pool that destroys its own pool (the last owner released inside a job) is detached
// instead, and ends once the queue is empty.
class ThreadPool {
 public:
  // Called on the pool thread with the exception in flight (inside a catch block).
  using ExceptionHandler = std::function<void()>;

  // Starts `num_threads` threads named name_of(i). Throws std::system_error when a thread
  // cannot start (the threads already started are stopped first).
  ThreadPool(size_t num_threads, const std::function<std::string(size_t)>& name_of,
             ExceptionHandler on_exception = nullptr);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues the job. REQUIRES: the pool is not being destroyed.
  void execute(PoolJob job) const;

  // Blocks until no job is queued or running (captures released too). REQUIRES: not called
  // on one of this pool's threads.
  void wait_idle() const;

  size_t num_threads() const { return threads_.size(); }
  // True on one of this pool's threads.
  bool is_pool_thread() const;

 private:
  void stop_and_join();

  std::shared_ptr<thread_pool::State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace brennox::indexer
