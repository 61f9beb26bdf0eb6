/*
 * Worker threads share one State and take jobs from its queue; run_scope queues n jobs and blocks
 * until a counter on its own stack reaches zero. The State mutex covers the queue and the stop
 * flag, while each run_scope call guards its own progress with a second mutex. State::stop serves
 * both the destructor and a failed start.
 */
#include "text_engine/core/core/executor.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "text_engine/common/thread_name.h"

namespace brennox::core {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::vector<std::thread> threads;

  void worker() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !queue.empty(); });
        // The wait also ends when stopping is set, so an empty queue here means stop. Testing the
        // queue instead of the flag lets jobs already queued run first.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

error::Result<std::shared_ptr<ThreadPool>> ThreadPool::create(size_t num_threads,
                                                              const std::string& prefix) {
  auto state = std::make_shared<State>();
  state->threads.reserve(num_threads);
  for (size_t i = 0; i < num_threads; ++i) {
    try {
      state->threads.push_back(common::spawn_named_thread(prefix + std::to_string(i),
                                                          [raw = state.get()] { raw->worker(); }));
    } catch (const std::system_error& e) {
      // Destroying a joinable std::thread terminates the process, so the threads already started
      // are joined before state is released.
      state->stop();
      return kovadb::unexpected(error::BrennoxError::system_error(e.what()));
    }
  }
  return std::shared_ptr<ThreadPool>(new ThreadPool(std::move(state)));
}

ThreadPool::~ThreadPool() { state_->stop(); }

size_t ThreadPool::num_threads() const { return state_->threads.size(); }

void ThreadPool::run_scope(size_t n, const std::function<void(size_t)>& job) const {
  if (n == 0) return;
  std::mutex done_mutex;
  std::condition_variable done;
  size_t remaining = n;            // guarded by done_mutex
  std::exception_ptr first_panic;  // guarded by done_mutex
  {
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < n; ++i) {
      // The references to this call's locals stay valid because run_scope does not return before
      // remaining is 0; i changes, so it is copied.
      state_->queue.emplace_back([&, i] {
        std::exception_ptr panic;
        try {
          job(i);
        } catch (...) {
          panic = std::current_exception();
        }
        // Held through the notify, so the waiter cannot return and destroy done while it is still
        // in use.
        std::lock_guard done_lock(done_mutex);
        if (panic && !first_panic) first_panic = panic;
        if (--remaining == 0) done.notify_all();
      });
    }
  }
  state_->work.notify_all();
  std::unique_lock lock(done_mutex);
  done.wait(lock, [&] { return remaining == 0; });
  if (first_panic) std::rethrow_exception(first_panic);
}

error::Result<Executor> Executor::multi_thread(size_t num_threads, const std::string& prefix) {
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<ThreadPool> pool, ThreadPool::create(num_threads, prefix));
  return Executor(std::move(pool));
}

error::BrennoxError mapped_execution_failed() {
  return error::BrennoxError::internal_error("One of the mapped execution failed.");
}

}  // namespace brennox::core
