// The VectorDatabase handle: a Python object around one store behind a reader-writer lock,
// plus its collection cache.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "python/src/handle.h"
#include "python/src/pyutil.h"
#include "src/common/error.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::py {

// The state behind the store lock. The store is replaced whole by close().
struct StoreCell {
  // Taken before the store lock whenever that is taken exclusively, and kept by a batch that
  // lets readers in between its records, so that no other change comes between them.
  std::mutex writer_mutex;
  std::shared_mutex mutex;                  // the store lock
  std::optional<store::VectorStore> store;  // guarded by mutex; always present after creation
  std::atomic<int> readers_waiting{0};      // SharedHolds blocked on the store lock
};

// A shared hold of the store lock (for reading).
class SharedHold {
 public:
  explicit SharedHold(StoreCell& cell) : lock_(cell.mutex, std::try_to_lock) {
    if (lock_.owns_lock()) return;
    cell.readers_waiting.fetch_add(1, std::memory_order_relaxed);
    lock_.lock();
    cell.readers_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  // Takes the hold only if that needs no wait; check owns_lock().
  SharedHold(StoreCell& cell, std::try_to_lock_t) : lock_(cell.mutex, std::try_to_lock) {}
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// An exclusive hold: the writer lock, then the store lock exclusively.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(StoreCell& cell)
      : cell_(cell), writer_(cell.writer_mutex), lock_(cell.mutex), since_(Clock::now()) {}
  // Takes the hold only if that needs no wait; check owns_lock().
  ExclusiveHold(StoreCell& cell, std::try_to_lock_t)
      : cell_(cell), writer_(cell.writer_mutex, std::try_to_lock) {
    if (writer_.owns_lock()) lock_ = std::unique_lock(cell.mutex, std::try_to_lock);
  }
  bool owns_lock() const { return lock_.owns_lock(); }
  // When readers wait for the store lock, lets them in for as long as this hold has kept the
  // store since it last took it (at most kMaxReaderShare), keeping the writer lock so that the
  // store stays as the holder left it; then takes the store lock back. A writer that works in
  // short steps and a reader that searches without pause so share the store about evenly,
  // instead of the reader getting one call per step.
  void let_readers_in();
  // Runs `work` with the store lock released and the writer lock kept, so that readers use
  // the store beside it while other writers wait; takes the store lock back before it
  // returns. `work` may only read the store. REQUIRES: `work` throws nothing.
  void readers_beside(const std::function<void()>& work);

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kMaxReaderShare{5000};

 private:
  StoreCell& cell_;
  std::unique_lock<std::mutex> writer_;
  std::unique_lock<std::shared_mutex> lock_;  // released before writer_
  Clock::time_point since_;                   // when lock_ was last taken
};

// The collection cache: name -> collection handle (a strong reference each).
struct CollectionCache {
  std::shared_mutex mutex;  // never held together with the owner's store lock
  std::unordered_map<std::string, PyRef> handles;  // guarded by mutex
};

// The Python object. C++ members live in `state`, made by placement-new in make_database().
struct DatabaseState {
  std::string path;
  std::shared_ptr<StoreCell> inner;
  uint64_t dimensions = 0;
  CollectionCache collections;
  bool persistent = false;
  BorrowState borrow;
};

struct DatabaseObject {
  PyObject_HEAD DatabaseState* state;
};

// The VectorDatabase type (created at registration, kept for the process).
PyTypeObject* database_type();
bool register_database_type(PyObject* module);

// Wraps a store into a new handle object.
PyRef make_database(std::string path, store::VectorStore store, uint64_t dimensions,
                    bool persistent);

// The two steps of make_database, for callers that must allocate the object before taking a
// lock: an object without state (safe to drop), then its initialisation (false with an
// exception set on failure).
PyRef allocate_database();
bool init_database(PyObject* allocated, std::string path, store::VectorStore store,
                   uint64_t dimensions, bool persistent);

// Maps a store error to the Python exception of its message: ValueError when the message holds
// "dimension", "not found" or "does not exist", names a record the log cannot hold ("Record
// id too long", "Metadata too large", "Metadata nested too deeply") or refuses a text given
// twice ("Cannot provide both"), else RuntimeError.
PyError convert_error(const CoreError& error);
PyObject* error_type_for_message(const std::string& message);

// The store of a handle under a held lock.
inline store::VectorStore& store_of(StoreCell& cell) { return *cell.store; }

// Runs `work(store)` under a hold of the store lock (`Hold` is SharedHold or ExclusiveHold)
// with the interpreter lock released around the wait, the work and the release of the hold,
// so that no thread ever waits for one lock while holding the other. `work` must not touch
// Python objects: it copies what the caller needs into C++ values, returned by value.
// REQUIRES: the interpreter lock is held.
template <typename Hold, typename Work>
auto with_store_released(StoreCell& cell, Work&& work) {
  GilRelease unlocked;
  Hold hold(cell);
  return std::forward<Work>(work)(store_of(cell));
}

// The same for work that takes next to no time: when the hold needs no wait it is taken at
// once and the work runs with the interpreter lock kept; else as with_store_released.
template <typename Hold, typename Work>
auto with_store(StoreCell& cell, Work&& work) {
  {
    Hold hold(cell, std::try_to_lock);
    if (hold.owns_lock()) return work(store_of(cell));
  }
  return with_store_released<Hold>(cell, std::forward<Work>(work));
}

// The module function open().
PyObject* open_database(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace kovadb::py
