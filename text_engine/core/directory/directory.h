// The Directory interface through which the text engine reads and writes every file, the
// buffered WriteHandle it hands out, named locks and their holders, watch callbacks, and the
// normalised path key that every directory uses for its maps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/error/directory_error.h"
#include "text_engine/core/error/error.h"

namespace brennox::directory {

using Path = std::filesystem::path;
using common::Bytes;
using common::FileHandle;
using common::FileSlice;
using common::IoResult;
using error::DeleteError;
using error::LockError;
using error::OpenReadError;
using error::OpenWriteError;

template <typename T, typename E>
using Result = kovadb::Result<T, E>;

// The file whose replacement publishes a commit.
inline const Path META_FILEPATH{"meta.json"};

// The key under which a relative path is stored: its components joined by single slashes.
// Repeated separators, a trailing separator and "." components after the first do not count,
// so a//b, a/./b and a/b/ are all "a/b"; a leading "." stays (./meta.json is not meta.json).
std::string path_key(const Path& path);

// The key of `path` without copying when the path is already in key form; otherwise the key is
// built in `storage` and the view points there.
std::string_view path_key_view(const Path& path, std::string& storage);

// A path key with its hash computed ahead, so that a lookup under a lock does not hash.
struct HashedKey {
  explicit HashedKey(std::string_view k) : key(k), hash(std::hash<std::string_view>{}(k)) {}
  std::string_view key;
  size_t hash;
};

// Hashing and equality for maps keyed by path keys that can be searched by a view or by a
// HashedKey.
struct PathKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  size_t operator()(const HashedKey& key) const { return key.hash; }
};
struct PathKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const HashedKey& a, std::string_view b) const { return a.key == b; }
  bool operator()(std::string_view a, const HashedKey& b) const { return a == b.key; }
};

// Whether two paths name the same file of a directory.
inline bool same_path(const Path& a, const Path& b) { return path_key(a) == path_key(b); }

// A buffered writer (8192 bytes) over a boxed terminating writer that a directory supplies.
// Writes collect in the buffer; terminating empties it, flushes the inner writer and
// terminates it. Destroyed without terminating, it empties its buffer into the inner writer,
// ignores any error of that, and neither flushes nor terminates it. Not movable: directories
// hand it out boxed.
class WriteHandle final : public common::TerminatingWrite {
 public:
  static constexpr size_t kBufferBytes = 8192;

  explicit WriteHandle(std::unique_ptr<common::TerminatingWrite> inner);
  ~WriteHandle() override;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;

  IoResult<size_t> write(Bytes bytes) override { return buf_.write(bytes); }
  IoResult<void> write_all(Bytes bytes) override { return buf_.write_all(bytes); }
  IoResult<void> flush() override { return buf_.flush(); }
  IoResult<void> terminate_ref() override;

  // Empties the buffer into the inner writer and hands the inner writer over; this handle is
  // then spent. A failed write of the buffer keeps the inner writer here.
  IoResult<std::unique_ptr<common::TerminatingWrite>> into_inner();

  size_t buffered() const { return buf_.buffered(); }

 private:
  common::BufWriter buf_;
  bool spent_ = false;  // terminated or inner writer taken
};

// A named lock: the lock file's path relative to the root and whether taking it waits.
struct Lock {
  Path path;
  bool blocking = false;
};

// Held by the index writer for its whole life; taking it never waits.
inline const Lock INDEX_WRITER_LOCK{".brennox-writer.lock", false};
// Around short sections that must not overlap (reader reloads, garbage collection); waits.
inline const Lock META_LOCK{".brennox-meta.lock", true};

// The hidden inner part of a HeldLock; destroying it releases the lock.
class LockGuard {
 public:
  virtual ~LockGuard() = default;
};

// An acquired lock, released when destroyed. Move-only.
class HeldLock {
 public:
  explicit HeldLock(std::unique_ptr<LockGuard> guard) : guard_(std::move(guard)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept = default;

 private:
  std::unique_ptr<LockGuard> guard_;
};

// A shared, thread-safe callable without arguments or result; copies share one callable.
class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> body)
      : body_(std::make_shared<const std::function<void()>>(std::move(body))) {}
  void operator()() const { (*body_)(); }

 private:
  std::shared_ptr<const std::function<void()>> body_;
};

// One registered callback with the runs in progress. Once cancel_and_wait has returned on a
// thread that is not running the callback, no run is in progress or will start, and the
// callable (with its captures) has been released on that thread. Thread-safe.
class WatchRegistration {
 public:
  explicit WatchRegistration(WatchCallback callback) : callback_(std::move(callback)) {}
  WatchRegistration(const WatchRegistration&) = delete;
  WatchRegistration& operator=(const WatchRegistration&) = delete;

  // Runs the callback unless the registration is cancelled; what it throws passes through.
  void run() const;
  bool cancelled() const;
  // Stops further runs and waits for those in progress. Called from inside the callback (it
  // dropped its own subscription), it cannot wait for itself and leaves the callable to the
  // last owner of the registration.
  void cancel_and_wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  mutable bool cancelled_ = false;                 // guarded by mutex_
  mutable std::vector<std::thread::id> runners_;   // guarded by mutex_, one entry per run
  mutable std::optional<WatchCallback> callback_;  // guarded by mutex_; reset by cancel
};

// The shared owner of one registered callback. The callback stays registered while at least
// one copy of its subscription exists; dropping the last copy waits for a run in progress on
// another thread, so nothing the callback holds is used after that.
class WatchSubscription {
 public:
  WatchSubscription() = default;
  explicit WatchSubscription(std::shared_ptr<const WatchRegistration> registration);

 private:
  struct Owner {
    explicit Owner(std::shared_ptr<const WatchRegistration> r) : registration(std::move(r)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { registration->cancel_and_wait(); }
    std::shared_ptr<const WatchRegistration> registration;
  };
  std::shared_ptr<const Owner> owner_;
};

// A flat set of files named by paths relative to a root. A Directory is a shared handle:
// every operation is const and may run concurrently with every other; box_clone gives a
// second handle on the same files, locks and watchers.
class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
  // The whole file; the handle never changes while it lives.
  virtual Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const = 0;
  // A slice over the whole handle of get_file_handle.
  virtual Result<FileSlice, OpenReadError> open_read(const Path& path) const;
  // Removes the name; open handles and slices stay readable.
  virtual Result<void, DeleteError> delete_file(const Path& path) const = 0;
  virtual Result<bool, OpenReadError> exists(const Path& path) const = 0;
  // Creates the file, empty, at once; FileAlreadyExists when the name exists.
  virtual Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const Path& path) const = 0;
  // The whole content of a file that may be replaced (meta.json, .managed.json).
  virtual Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const = 0;
  // Creates or replaces the file; readers see the old content or the new one.
  virtual IoResult<void> atomic_write(const Path& path, Bytes bytes) const = 0;
  virtual IoResult<void> sync_directory() const = 0;
  virtual Result<HeldLock, LockError> acquire_lock(const Lock& lock) const = 0;
  // Runs `callback` after meta.json changes, while the subscription lives.
  virtual error::Result<WatchSubscription> watch(WatchCallback callback) const = 0;
};

// Tells the waiters for the exclusive-creation locks of one directory that a lock was
// released, so that they try again at once rather than at their next retry. Thread-safe.
class LockReleaseSignal {
 public:
  // The number of releases so far.
  uint64_t releases() const;
  void notify_release();
  // Waits until the count of releases passes `seen`, or until `deadline`; true in the first
  // case.
  bool wait_for_release(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  uint64_t releases_ = 0;  // guarded by mutex_
};

// The lock of a directory without an operating-system lock: the lock is held while its file
// exists. A blocking lock makes at most 101 attempts, `retry_wait` apart. With a `signal`
// that the directory's lock releases notify, a blocking lock also tries again at once after
// each release; such an attempt spends none of the 100 waits, and when it fails after the 100
// waits' time has passed since the first attempt, the lock gives up.
inline constexpr int kLockRetries = 100;
inline constexpr std::chrono::milliseconds kLockRetryWait{100};
Result<HeldLock, LockError> acquire_lock_by_exclusive_creation(
    const Directory& directory, const Lock& lock,
    std::chrono::milliseconds retry_wait = kLockRetryWait,
    std::shared_ptr<LockReleaseSignal> signal = nullptr);

}  // namespace brennox::directory
