#include "text_engine/core/indexer/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "text_engine/common/thread_name.h"

namespace brennox::indexer {

namespace thread_pool {

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PoolJob> queue;  // guarded by mutex
  size_t running = 0;         // jobs taken and not yet released; guarded by mutex
  std::condition_variable idle;
  bool stopping = false;                    // guarded by mutex
  std::vector<std::thread::id> thread_ids;  // guarded by mutex
  ThreadPool::ExceptionHandler on_exception;
};

namespace {

void run_loop(const std::shared_ptr<State>& state) {
  for (;;) {
    PoolJob job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;  // stopping and drained
      job = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->running;
    }
    try {
      job();
    } catch (...) {
      if (state->on_exception) {
        try {
          state->on_exception();
        } catch (...) {
        }
      }
    }
    // The job's captures are released here, on this thread, before the next job is taken.
    try {
      job = PoolJob();
    } catch (...) {
    }
    {
      std::lock_guard lock(state->mutex);
      --state->running;
    }
    state->idle.notify_all();
  }
}

}  // namespace
}  // namespace thread_pool

ThreadPool::ThreadPool(size_t num_threads, const std::function<std::string(size_t)>& name_of,
                       ExceptionHandler on_exception)
    : state_(std::make_shared<thread_pool::State>()) {
  state_->on_exception = std::move(on_exception);
  threads_.reserve(num_threads);
  try {
    for (size_t i = 0; i < num_threads; ++i) {
      threads_.push_back(common::spawn_named_thread(
          name_of(i), [state = state_] { thread_pool::run_loop(state); }));
      std::lock_guard lock(state_->mutex);
      state_->thread_ids.push_back(threads_.back().get_id());
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();  // a thread cannot join itself; it ends when the queue is empty
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void ThreadPool::execute(PoolJob job) const {
  // Once queued, the job may release the pool's last owner before this returns: only the
  // shared state is touched after the push.
  std::shared_ptr<thread_pool::State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->queue.push_back(std::move(job));
  }
  state->wake.notify_one();
}

void ThreadPool::wait_idle() const {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

bool ThreadPool::is_pool_thread() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(state_->mutex);
  for (const std::thread::id& id : state_->thread_ids) {
    if (id == self) return true;
  }
  return false;
}

}  // namespace brennox::indexer
