#include "text_engine/core/directory/watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "src/common/check.h"
#include "src/common/crc32.h"
#include "text_engine/common/binary.h"
#include "text_engine/common/thread_name.h"

namespace brennox::directory {

void WatchRegistration::run() const {
  std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    runners_.push_back(self);
  }
  struct EndRun {
    const WatchRegistration& registration;
    std::thread::id self;
    ~EndRun() {
      std::lock_guard<std::mutex> lock(registration.mutex_);
      auto& runners = registration.runners_;
      runners.erase(std::find(runners.begin(), runners.end(), self));
      if (runners.empty()) registration.idle_.notify_all();
    }
  } end_run{*this, self};
  // Not reset while this run is listed: cancel waits for the list to empty first.
  (*callback_)();
}

bool WatchRegistration::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void WatchRegistration::cancel_and_wait() const {
  std::optional<WatchCallback> released;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_ = true;
    std::thread::id self = std::this_thread::get_id();
    if (std::find(runners_.begin(), runners_.end(), self) != runners_.end()) return;
    idle_.wait(lock, [&] { return runners_.empty(); });
    released = std::move(callback_);
    callback_.reset();
  }
  // The captures go here, outside the lock, rather than on a callback thread.
}

WatchSubscription::WatchSubscription(std::shared_ptr<const WatchRegistration> registration)
    : owner_(std::make_shared<const Owner>(std::move(registration))) {}

WatchSubscription WatchCallbackList::subscribe(WatchCallback callback) {
  auto registration = std::make_shared<const WatchRegistration>(std::move(callback));
  std::unique_lock<std::shared_mutex> lock(mutex_);
  callbacks_.emplace_back(registration);
  return WatchSubscription(std::move(registration));
}

size_t WatchCallbackList::entry_count() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return callbacks_.size();
}

core::FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchRegistration>> live;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    size_t i = 0;
    while (i < callbacks_.size()) {
      auto registration = callbacks_[i].lock();
      if (registration && !registration->cancelled()) {
        live.push_back(std::move(registration));
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [result, sender] = core::FutureResult<void>::create(kFailureMessage);
  if (live.empty()) {
    std::move(sender).send({});
    return std::move(result);
  }
  // The thread owns the registrations and the sender. A registration whose subscription is
  // dropped meanwhile is skipped, and dropping it waits for a run in progress, so the
  // callables never outlive their subscriptions here. The thread sends before it lets the
  // registrations go all the same.
  auto body = [live = std::move(live), sender = std::move(sender)]() mutable {
    try {
      for (const auto& registration : live) registration->run();
      std::move(sender).send({});
    } catch (...) {
      // A failing callback ends this broadcast; the sender goes unsent.
      auto dropped = std::move(sender);
    }
    live.clear();
  };
  try {
    common::spawn_named_thread("watch-callbacks", std::move(body)).detach();
  } catch (...) {
    // Without a thread the sender is gone and a waiter sees the failure.
  }
  return std::move(result);
}

std::optional<uint32_t> meta_file_checksum(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  kovadb::Crc32 crc;
  std::vector<uint8_t> line;
  uint8_t buffer[8192];
  bool ok = true;
  auto end_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::is_valid_utf8(line)) return false;
    crc.update(line.data(), line.size());
    line.clear();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && ok; ++i) {
      if (buffer[i] == '\n') {
        ok = end_line();
      } else {
        line.push_back(buffer[i]);
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  // The last line may end without a line feed; its carriage return then stays part of it.
  if (ok && !line.empty()) {
    if (!common::is_valid_utf8(line)) return std::nullopt;
    crc.update(line.data(), line.size());
  }
  if (!ok) return std::nullopt;
  return crc.value();
}

namespace {

// Waits for a broadcast, giving up when the watcher stops: the outcome is ignored anyway, and
// a callback may be the one destroying the watcher.
void await_broadcast(core::FutureResult<void> result, FileWatcher::State& state) {
  while (!result.wait_for(std::chrono::milliseconds(20))) {
    if (state.value.load() != FileWatcher::State::kRunning) return;
  }
}

void poll_loop(const std::shared_ptr<const Path>& path,
               const std::shared_ptr<WatchCallbackList>& callbacks,
               const std::shared_ptr<FileWatcher::State>& state,
               std::chrono::milliseconds poll_interval) {
  std::optional<uint32_t> remembered;
  while (state->value.load() == FileWatcher::State::kRunning) {
    std::optional<uint32_t> checksum = meta_file_checksum(*path);
    if (checksum.has_value() && checksum != remembered) {
      remembered = checksum;
      await_broadcast(callbacks->broadcast(), *state);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->wake.wait_for(lock, poll_interval,
                         [&] { return state->value.load() != FileWatcher::State::kRunning; });
  }
}

}  // namespace

FileWatcher::FileWatcher(Path path, std::chrono::milliseconds poll_interval)
    : path_(std::make_shared<const Path>(std::move(path))),
      poll_interval_(poll_interval),
      callbacks_(std::make_shared<WatchCallbackList>()),
      state_(std::make_shared<State>()) {}

FileWatcher::~FileWatcher() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->value.store(State::kStopped);
  }
  state_->wake.notify_all();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!poller_.joinable()) return;
  // The last handle of the directory may go on the poller itself (through a callback it
  // dropped); a thread cannot join itself, and it ends by itself once it sees the state.
  if (poller_.get_id() == std::this_thread::get_id()) {
    poller_.detach();
  } else {
    poller_.join();
  }
}

WatchSubscription FileWatcher::watch(WatchCallback callback) {
  WatchSubscription subscription = callbacks_->subscribe(std::move(callback));
  start_poller();
  return subscription;
}

void FileWatcher::start_poller() {
  uint8_t expected = State::kIdle;
  if (!state_->value.compare_exchange_strong(expected, State::kRunning)) return;
  std::lock_guard<std::mutex> lock(thread_mutex_);
  try {
    poller_ = common::spawn_named_thread(
        "thread-brennox-meta-file-watcher",
        [path = path_, callbacks = callbacks_, state = state_, interval = poll_interval_] {
          try {
            poll_loop(path, callbacks, state, interval);
          } catch (...) {
            // Nothing waits on the poller; a failure (out of memory) only ends the polling.
          }
        });
  } catch (const std::exception&) {
    kovadb::throw_assertion_failure("Failed to spawn meta file watcher thread");
  }
}

}  // namespace brennox::directory
