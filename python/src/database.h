// The VectorDatabase handle: a Python object around one store behind a reader-writer lock,
// plus its collection cache.
#pragma once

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
  std::shared_mutex mutex;                  // the store lock
  std::optional<store::VectorStore> store;  // guarded by mutex; always present after creation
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
// "dimension", "not found" or "does not exist" or names a record the log cannot hold ("Record
// id too long", "Metadata too large", "Metadata nested too deeply"), else RuntimeError.
PyError convert_error(const CoreError& error);
PyObject* error_type_for_message(const std::string& message);

// The store of a handle under a held lock.
inline store::VectorStore& store_of(StoreCell& cell) { return *cell.store; }

// Runs `work(store)` under the store lock, `Lock` being std::shared_lock or std::unique_lock,
// with the interpreter lock released around the wait, the work and the release of the store
// lock, so that no thread ever waits for one lock while holding the other. `work` must not
// touch Python objects: it copies what the caller needs into C++ values, returned by value.
// REQUIRES: the interpreter lock is held.
template <template <typename> class Lock, typename Work>
auto with_store_released(StoreCell& cell, Work&& work) {
  GilRelease unlocked;
  Lock<std::shared_mutex> lock(cell.mutex);
  return std::forward<Work>(work)(store_of(cell));
}

// The same for work that takes next to no time: when the store lock is free it is taken at
// once and the work runs with the interpreter lock kept (nothing waits); when it is busy, as
// with_store_released.
template <template <typename> class Lock, typename Work>
auto with_store(StoreCell& cell, Work&& work) {
  {
    Lock<std::shared_mutex> lock(cell.mutex, std::try_to_lock);
    if (lock.owns_lock()) return work(store_of(cell));
  }
  return with_store_released<Lock>(cell, std::forward<Work>(work));
}

// The module function open().
PyObject* open_database(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace kovadb::py
