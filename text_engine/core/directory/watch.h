// Change notification: WatchCallbackList, the registry of watch callbacks that runs them on a
// thread of its own, and FileWatcher, the poller that notices a changed meta.json on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "text_engine/core/core/future_result.h"
#include "text_engine/core/directory/directory.h"

namespace brennox::directory {

// Weak references to the registered callbacks, one per registration. It never keeps a
// callback alive: once every copy of a subscription is gone, its entry is pruned at the next
// broadcast. Thread-safe; callbacks never run under its lock.
class WatchCallbackList {
 public:
  static constexpr const char* kFailureMessage = "One of the callback panicked.";

  WatchSubscription subscribe(WatchCallback callback);

  // Runs every live callback, in registration order, on a new "watch-callbacks" thread (none
  // when there is no live callback) and resolves once all have run. A callback that throws
  // ends the thread: the waiter gets a SystemError with kFailureMessage.
  core::FutureResult<void> broadcast();

  // Number of entries, dead ones included (for tests).
  size_t entry_count() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::weak_ptr<const WatchRegistration>> callbacks_;  // guarded by mutex_
};

// The CRC-32 of a file's lines (without their LF or CRLF terminators), or none when the file
// cannot be opened or read, or holds a line that is not UTF-8.
std::optional<uint32_t> meta_file_checksum(const Path& path);

// The poller of one watched file (root/meta.json of an MmapDirectory). The first watch starts
// a "thread-brennox-meta-file-watcher" thread that checksums the file every 500 ms and
// broadcasts when the checksum differs from the one remembered (always at the first readable
// poll). The thread holds copies of the path, the list and the state, never the directory.
// Destroying the watcher stops the thread and joins it, cutting its sleep short.
class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};

  explicit FileWatcher(Path path, std::chrono::milliseconds poll_interval = kPollInterval);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes the callback, then starts the poller if it was never started.
  WatchSubscription watch(WatchCallback callback);

  const WatchCallbackList& callbacks() const { return *callbacks_; }

  // What the poller shares with the watcher.
  struct State {
    static constexpr uint8_t kIdle = 0;
    static constexpr uint8_t kRunning = 1;
    static constexpr uint8_t kStopped = 2;
    std::atomic<uint8_t> value{kIdle};
    std::mutex mutex;  // with wake, cuts the poller's sleep short
    std::condition_variable wake;
  };

 private:
  void start_poller();

  std::shared_ptr<const Path> path_;
  std::chrono::milliseconds poll_interval_;
  std::shared_ptr<WatchCallbackList> callbacks_;
  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;
  std::thread poller_;  // guarded by thread_mutex_
};

}  // namespace brennox::directory
