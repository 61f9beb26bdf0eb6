// The VectorDatabase type: object lifetime, the method table, error mapping and the handle's
// small methods (context manager, flush, close, search width, sizes, stats, text switch).
#include "python/src/database.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "python/src/database_methods.h"
#include "src/vector/store/errors.h"

namespace kovadb::py {

// Lets a writer pause in mid-work for waiting readers. The store lock must be held on entry and is
// held again on return, but others may have used the store in between, so anything read from it
// earlier has to be read again.
void ExclusiveHold::let_readers_in() {
  // The count is only a hint, so relaxed order is enough: a reader missed here is seen at the
  // writer's next call.
  if (cell_.readers_waiting.load(std::memory_order_relaxed) == 0) return;
  const Clock::time_point released = Clock::now();
  // Readers get as long as the writer has just held the lock, up to the cap. The share counts from
  // the release, so time spent waiting for them to wake is part of it: with a share of 1 ms and
  // 150 microseconds of yielding, the sleep below lasts about 850 more.
  const auto share = std::min<Clock::duration>(released - since_, kMaxReaderShare);
  lock_.unlock();
  // The woken readers take their holds before the store lock is taken back; the wait is
  // bounded, so that a reader slow to wake cannot stall the writer.
  const auto woken_by = released + std::chrono::microseconds(200);
  while (cell_.readers_waiting.load(std::memory_order_relaxed) > 0 && Clock::now() < woken_by) {
    std::this_thread::yield();
  }
  // Readers that come back for their next call meanwhile get in without waiting.
  std::this_thread::sleep_until(released + share);
  lock_.lock();
  // Restarts the measure, so the next share reflects only the hold that begins here.
  since_ = Clock::now();
}

// Runs work with the store lock given up, then takes it back. work has no exclusive access, and
// the caller cannot assume the store is unchanged afterwards.
void ExclusiveHold::readers_beside(const std::function<void()>& work) {
  lock_.unlock();
  work();
  lock_.lock();
  since_ = Clock::now();
}

namespace {

// Null until register_database_type succeeds; then it owns one reference that is never dropped.
PyTypeObject* g_database_type = nullptr;

// Dereferences state without a test, so it may be used only on a handle that init_database has
// completed.
DatabaseState& state_of(PyObject* self) { return *reinterpret_cast<DatabaseObject*>(self)->state; }

// Also runs for a handle whose init_database failed or was never reached; state is null then and
// only the object's memory is freed.
void database_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Taken off the collector's list before the teardown, so that a collection started by a
  // deallocator below cannot traverse a half-destroyed object. The call is harmless for a handle
  // that was never tracked.
  PyObject_GC_UnTrack(self);
  if (obj->state != nullptr) {
    // Dropping cached collection handles may run their deallocators; detach the map first.
    std::unordered_map<std::string, PyRef> cached = std::move(obj->state->collections.handles);
    // The exchange nulls the pointer before the delete runs, so code reached from the destructor
    // finds no state instead of a dying one. The detached handles are dropped only after that.
    delete std::exchange(obj->state, nullptr);
    cached.clear();
  }
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, through the
  // pointer saved above, because self no longer exists after tp_free.
  Py_DECREF(type);
}

// Reports the heap type and the cached collection handles to the collector, so that a reference
// cycle running through a handle can be found.
int database_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  if (obj->state != nullptr) {
    for (auto& [name, handle] : obj->state->collections.handles) Py_VISIT(handle.get());
  }
  return 0;
}

// Breaks cycles by dropping the cached handles. The rest of the state stays, so the object remains
// usable until it is deallocated.
int database_clear(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  if (obj->state != nullptr) {
    std::unordered_map<std::string, PyRef> cached = std::move(obj->state->collections.handles);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly before
    // the handles' deallocators can run and look at it.
    obj->state->collections.handles.clear();
    cached.clear();
  }
  return 0;
}

// ---- small methods ----

CallResult m_enter(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  return PyRef::borrow(reinterpret_cast<PyObject*>(self));
}

// Common body of flush and __exit__. The lambda touches no Python object; a core error becomes a
// Python error only after with_store_released has returned.
CallResult flush_locked(DatabaseState& st) {
  auto r = with_store_released<ExclusiveHold>(
      *st.inner, [](store::VectorStore& store) { return store.flush(); });
  if (!r) return convert_error(r.error());
  return PyRef::borrow(Py_None);
}

// The three arguments are bound only to check the call. They are not looked at, so the flush
// happens whether or not the block raised.
CallResult m_exit(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  static const Signature sig{"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 3};
  PyObject* bound[3];
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return CallResult::pending();
  CallResult flushed = flush_locked(*self->state);
  // A failed flush is raised from __exit__ rather than dropped. On success flush_locked's None is
  // released and False is returned in its place.
  PyObject* ok = std::move(flushed).finish();
  if (ok == nullptr) return CallResult::pending();
  Py_DECREF(ok);
  return PyRef::borrow(Py_False);
}

CallResult m_flush(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  return flush_locked(*self->state);
}

// Flushes, then swaps the open store for a new one built with no path, so the handle keeps
// working. Only the store is replaced: stats still reports the old path after closing. A second
// close repeats the same steps on the new store.
CallResult m_close(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  DatabaseState& st = *self->state;
  const uint64_t dimensions = st.dimensions;
  auto r = with_store_released<ExclusiveHold>(
      *st.inner, [&](store::VectorStore& store) -> Result<void, CoreError> {
        // A failed flush still releases the files and the lock, so that the path can be
        // opened again: the log keeps every acknowledged write for that opening.
        Result<void, CoreError> flushed = store.flush();
        store::VectorStoreOptions options;
        options.dimensions = dimensions;
        // Built before the old store is given up: if this fails, the method returns here with the
        // old store still in place, and this error is reported instead of any flush error.
        KOVA_ASSIGN_OR_RETURN(store::VectorStore fresh, options.build());
        // The old store (with its files and locks) is released here.
        st.inner->store.emplace(std::move(fresh));
        // Reported only after the swap, so a flush failure still reaches the caller. store must
        // not be used past the emplace, which destroyed the object it was bound to.
        return flushed;
      });
  if (!r) return convert_error(r.error());
  return PyRef::borrow(Py_None);
}

CallResult m_get_ef_search(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  // The value is copied out under the hold and the Python int is made after the hold has ended;
  // the other small getters follow the same pattern.
  const uint64_t ef = with_store<SharedHold>(
      *self->state->inner, [](const store::VectorStore& store) { return store.ef_search(); });
  return PyRef::steal(PyLong_FromUnsignedLongLong(ef));
}

CallResult m_set_ef_search(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"set_ef_search", {"ef_search"}, 1};
  PyObject* bound[1];
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return CallResult::pending();
  size_t ef = 0;
  // Converted before the hold is taken, so a bad argument fails without touching the store.
  if (!to_usize(bound[0], "ef_search", &ef)) return CallResult::pending();
  with_store<ExclusiveHold>(*self->state->inner,
                            [ef](store::VectorStore& store) { store.set_ef_search(ef); });
  return PyRef::borrow(Py_None);
}

CallResult m_is_empty(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  const bool empty = with_store<SharedHold>(
      *self->state->inner, [](const store::VectorStore& store) { return store.len() == 0; });
  return PyRef::borrow(empty ? Py_True : Py_False);
}

// The store's dimension once it is known, else the one recorded at open.
uint64_t reported_dimensions(DatabaseState& st, const store::VectorStore& store) {
  // Zero means the store has no dimension yet. Opened with 128, a store that reports 0 gives 128,
  // and one that reports 768 gives 768. store must come from within a hold, as at both callers.
  return store.dimensions() != 0 ? store.dimensions() : st.dimensions;
}

CallResult m_stats(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  DatabaseState& st = *self->state;
  // Both numbers are read under one hold, so they describe the same moment even if another thread
  // is writing.
  const auto [count, dimensions] =
      with_store<SharedHold>(*st.inner, [&](const store::VectorStore& store) {
        return std::pair<uint32_t, uint64_t>(store.len(), reported_dimensions(st, store));
      });
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return CallResult::pending();
  PyRef dims = PyRef::steal(PyLong_FromUnsignedLongLong(dimensions));
  PyRef n = PyRef::steal(PyLong_FromUnsignedLong(count));
  // A path that is not valid UTF-8 still gives a str, with U+FFFD in place of the bad bytes.
  PyRef path = PyRef::steal(
      PyUnicode_DecodeUTF8(st.path.data(), static_cast<Py_ssize_t>(st.path.size()), "replace"));
  // The three values are checked together before the first insertion. PyDict_SetItemString takes
  // its own references, so the PyRefs still drop theirs, and on failure the partly filled dict is
  // freed with its PyRef.
  if (!dims || !n || !path || PyDict_SetItemString(dict.get(), "dimensions", dims.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "count", n.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "path", path.get()) < 0) {
    return CallResult::pending();
  }
  return dict;
}

CallResult m_has_text_search(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  const bool has = with_store<SharedHold>(
      *self->state->inner, [](const store::VectorStore& store) { return store.has_text_index(); });
  return PyRef::borrow(has ? Py_True : Py_False);
}

CallResult m_enable_text_search(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // With 0 here where set_ef_search has 1, buffer_mb may be left out; bound[0] is then null.
  static const Signature sig{"enable_text_search", {"buffer_mb"}, 0};
  PyObject* bound[1];
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return CallResult::pending();
  std::optional<uint64_t> buffer_mb;
  // An absent argument and None both leave buffer_mb empty, which leaves the choice of size to the
  // store. An explicit 0 is passed on as 0.
  if (bound[0] != nullptr && bound[0] != Py_None) {
    size_t v = 0;
    if (!to_usize(bound[0], "buffer_mb", &v)) return CallResult::pending();
    buffer_mb = v;
  }
  auto r = with_store_released<ExclusiveHold>(
      *self->state->inner, [buffer_mb](store::VectorStore& store) {
        return store.enable_text_search_with_config(buffer_mb);
      });
  if (!r) return convert_error(r.error());
  return PyRef::borrow(Py_None);
}

// Uses the same rule as stats, so the attribute and the "dimensions" entry agree for the same
// store state.
PyObject* get_dimensions(PyObject* self, void*) {
  DatabaseState& st = state_of(self);
  const uint64_t dimensions = with_store<SharedHold>(
      *st.inner, [&](const store::VectorStore& store) { return reported_dimensions(st, store); });
  return PyLong_FromUnsignedLongLong(dimensions);
}

// Serves len(). The type defines no truth slot, so bool(db) comes here as well and an empty
// database is false.
Py_ssize_t sq_length(PyObject* self) {
  return guarded_slot([&]() -> Py_ssize_t {
    // Lives until the lambda returns, so the handle stays borrowed for as long as the store is
    // being read. -1 tells the interpreter that an exception is pending.
    BorrowGuard borrow(state_of(self).borrow, BorrowMode::kShared);
    if (!borrow.ok()) return -1;
    return with_store<SharedHold>(*state_of(self).inner, [](const store::VectorStore& store) {
      return static_cast<Py_ssize_t>(store.len());
    });
  });
}

// Serves the in operator; without this slot Python would fall back to iterating over the database.
// Returns 1 or 0, or -1 with an exception pending.
int sq_contains(PyObject* self, PyObject* value) {
  return guarded_slot([&]() -> int {
    BorrowGuard borrow(state_of(self).borrow, BorrowMode::kShared);
    if (!borrow.ok()) return -1;
    // A value that str_argument refuses makes the test fail with an exception instead of answering
    // False.
    auto id = str_argument(value, "id");
    if (!id) return -1;
    return with_store<SharedHold>(*state_of(self).inner, [&](const store::VectorStore& store) {
      return store.contains(*id) ? 1 : 0;
    });
  });
}

// The null setter makes dimensions read-only: assigning to it raises AttributeError. The all-null
// entry ends the table.
PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr,
     "Get database dimensions.\n\nReturns:\n    int: the store's vector dimension (an existing "
     "database keeps its own; a new one takes open()'s, 128 when that was 0).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Picks the exception type from the wording of the message, so rewording a core error can change
// what Python callers have to catch. The first three phrases match anywhere in the text, the
// prefixes only at its start, and case counts: "id not found" gives ValueError, "Not found"
// RuntimeError. The returned type is a borrowed reference.
PyObject* error_type_for_message(const std::string& message) {
  if (message.find("dimension") != std::string::npos ||
      message.find("not found") != std::string::npos ||
      message.find("does not exist") != std::string::npos ||
      message.starts_with("Record id too long") || message.starts_with("Metadata too large") ||
      message.starts_with("Metadata nested too deeply") || message == store::msg::kTextGivenTwice) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

// Pairs the chosen type with the core's unchanged text. Methods return the pair as their
// CallResult.
PyError convert_error(const CoreError& error) {
  return PyError{error_type_for_message(error.message()), error.message()};
}

// The method table, in its published order (methods whose bodies live in other files are
// declared in database_methods.h).
#define KOVA_METHOD(name, fn, mode, doc) \
  {name, KOVA_PY_FASTCALL((method_entry<fn, mode>)), METH_FASTCALL | METH_KEYWORDS, doc}
// METH_NOARGS makes the interpreter itself refuse arguments, so a handler registered this way
// needs no Signature and can ignore its argument parameters.
#define KOVA_METHOD_NOARGS(name, fn, mode, doc) \
  {name, reinterpret_cast<PyCFunction>(noargs_entry<fn, mode>), METH_NOARGS, doc}

namespace {

// The borrow mode concerns the handle, not the store: flush and close borrow the handle shared and
// still take an ExclusiveHold on the store. CPython turns the first line of each doc, up to the
// "--" line, into __text_signature__. It does not compare that with the Signature a handler binds
// against, so a changed parameter has to be edited in both places. The all-null entry ends the
// table.
PyMethodDef kMethods[] = {
    KOVA_METHOD(
        "set", m_set, BorrowMode::kShared,
        "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, "
        "vectors=None, metadatas=None)\n--\n\nSet (insert or replace) vectors.\n\n"
        "Forms:\n    db.set(\"id\", vector, metadata=None)\n"
        "    db.set([{\"id\": ..., \"vector\": ..., \"metadata\": ..., \"text\": ...}, ...])\n"
        "    db.set(ids=[...], vectors=[...], metadatas=[...])\n"
        "Returns the number of records written. The list forms release the interpreter "
        "lock while writing."),
    KOVA_METHOD("search", m_search, BorrowMode::kShared,
                "search($self, query, k, ef=None, filter=None, max_distance=None)\n--\n\n"
                "Search for k nearest neighbors (single query).\n\nquery: list of floats or 1-D "
                "float32 numpy array. ef: search width (>= k; default: the database's "
                "ef_search). filter: metadata filter dict. max_distance: drop hits farther "
                "than this. Returns a list of {\"id\", \"distance\", \"metadata\"} dicts, "
                "nearest first."),
    KOVA_METHOD("_debug_search_timing", m_debug_search_timing, BorrowMode::kShared,
                "_debug_search_timing($self, query, k, n_iterations=100)\n--\n\nDebug timing "
                "search - returns timing breakdown in microseconds"),
    KOVA_METHOD("search_batch", m_search_batch, BorrowMode::kShared,
                "search_batch($self, queries, k, ef=None)\n--\n\nBatch search multiple "
                "queries with parallel execution.\n\nqueries: 2-D float32 numpy array or list "
                "of lists. Returns one result list per query, in order."),
    KOVA_METHOD("delete", m_delete, BorrowMode::kShared,
                "delete($self, ids)\n--\n\nDelete vectors by ID.\n\nids: a list of str. Returns "
                "the number of records deleted; ids that are not present are skipped."),
    KOVA_METHOD("delete_by_filter", m_delete_by_filter, BorrowMode::kShared,
                "delete_by_filter($self, filter)\n--\n\nDelete vectors matching a metadata "
                "filter.\n\nReturns the number of records deleted."),
    KOVA_METHOD("count", m_count, BorrowMode::kShared,
                "count($self, filter=None)\n--\n\nCount vectors, optionally filtered by "
                "metadata.\n\nWith a filter, only records that have metadata can match."),
    KOVA_METHOD("update", m_update, BorrowMode::kShared,
                "update($self, id, vector=None, metadata=None, text=None)\n--\n\nUpdate vector, "
                "metadata, and/or text for existing ID.\n\nmetadata replaces the whole metadata "
                "dict (no merge)."),
    KOVA_METHOD("get", m_get, BorrowMode::kShared,
                "get($self, id)\n--\n\nGet vector by ID.\n\nReturns a dict with the keys "
                "\"id\", \"vector\" and \"metadata\", or None."),
    KOVA_METHOD("get_batch", m_get_batch, BorrowMode::kShared,
                "get_batch($self, ids)\n--\n\nGet multiple vectors by ID.\n\nReturns one entry "
                "per id, in order: a record dict or None."),
    KOVA_METHOD_NOARGS("__enter__", m_enter, BorrowMode::kNone,
                       "__enter__($self)\n--\n\nContext manager entry - returns self for `with` "
                       "statement."),
    KOVA_METHOD("__exit__", m_exit, BorrowMode::kShared,
                "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nContext manager exit - "
                "flushes changes on exit.\n\nThe flush runs whether or not the block raised; "
                "returns False so that an exception of the block propagates."),
    KOVA_METHOD_NOARGS("get_ef_search", m_get_ef_search, BorrowMode::kShared,
                       "get_ef_search($self)\n--\n\nGet current ef_search value."),
    KOVA_METHOD("set_ef_search", m_set_ef_search, BorrowMode::kExclusive,
                "set_ef_search($self, ef_search)\n--\n\nSet ef_search value for search "
                "quality/speed tradeoff.\n\nLarger values search more candidates: better recall, "
                "slower queries. Any non-negative value is accepted."),
    KOVA_METHOD_NOARGS("optimize", m_optimize, BorrowMode::kExclusive,
                       "optimize($self)\n--\n\nOptimize index for cache-efficient search.\n\n"
                       "Renumbers the nodes of a single HNSW graph in breadth-first order; returns "
                       "the number of nodes reordered (0 when the vectors are held in segments)."),
    KOVA_METHOD_NOARGS("is_empty", m_is_empty, BorrowMode::kShared,
                       "is_empty($self)\n--\n\nCheck if database is empty."),
    KOVA_METHOD_NOARGS("ids", m_ids, BorrowMode::kShared,
                       "ids($self)\n--\n\nIterate over all vector IDs (without loading vector "
                       "data)."),
    KOVA_METHOD_NOARGS("items", m_items, BorrowMode::kShared,
                       "items($self)\n--\n\nGet all items as list of dicts."),
    KOVA_METHOD("exists", m_exists, BorrowMode::kShared,
                "exists($self, id)\n--\n\nCheck if an ID exists in the database."),
    KOVA_METHOD_NOARGS("stats", m_stats, BorrowMode::kShared,
                       "stats($self)\n--\n\nGet database statistics.\n\nReturns a dict with "
                       "the keys \"dimensions\", \"count\" and \"path\"."),
    KOVA_METHOD("collection", m_collection, BorrowMode::kShared,
                "collection($self, name)\n--\n\nCreate or get a named collection within this "
                "database.\n\nname: letters, digits and underscores. Persistent databases only; "
                "the same name returns the same handle."),
    KOVA_METHOD_NOARGS("collections", m_collections, BorrowMode::kShared,
                       "collections($self)\n--\n\nList all collections in this database."),
    KOVA_METHOD("enable_text_search", m_enable_text_search, BorrowMode::kShared,
                "enable_text_search($self, buffer_mb=None)\n--\n\nEnable text search for hybrid "
                "(vector + text) search.\n\nbuffer_mb: writer memory in MB; by default the "
                "store's configured size, else 50. Does nothing when text search is enabled."),
    KOVA_METHOD_NOARGS("has_text_search", m_has_text_search, BorrowMode::kShared,
                       "has_text_search($self)\n--\n\nCheck if text search is enabled."),
    KOVA_METHOD(
        "search_text", m_search_text, BorrowMode::kShared,
        "search_text($self, query, k)\n--\n\nSearch using text only (BM25 scoring).\n\n"
        "Commits the text index first, so every stored text is searchable. Returns a list of "
        "{\"id\", \"score\", \"metadata\"} dicts, best first."),
    KOVA_METHOD("search_hybrid", m_search_hybrid, BorrowMode::kShared,
                "search_hybrid($self, query_vector, query_text, k, filter=None, alpha=None, "
                "rrf_k=None, subscores=None)\n--\n\nHybrid search combining vector similarity "
                "and text relevance.\n\nalpha (default 0.5) weighs the vector ranking, 1 - alpha "
                "the text ranking; rrf_k (default 60) is the rank offset of the fusion; "
                "subscores adds \"keyword_score\" and \"semantic_score\"."),
    KOVA_METHOD_NOARGS("flush", m_flush, BorrowMode::kShared,
                       "flush($self)\n--\n\nFlush pending changes to disk."),
    KOVA_METHOD_NOARGS("close", m_close, BorrowMode::kShared,
                       "close($self)\n--\n\nClose the database and release file locks.\n\nChanges "
                       "are flushed first. The handle stays usable on an empty in-memory store."),
    KOVA_METHOD_NOARGS("compact", m_compact, BorrowMode::kShared,
                       "compact($self)\n--\n\nCompact the database by removing deleted records "
                       "and reclaiming space.\n\nReturns the number of removed slots; durable at "
                       "the next flush."),
    KOVA_METHOD("merge_from", m_merge_from, BorrowMode::kShared,
                "merge_from($self, other)\n--\n\nMerge vectors from another database into this "
                "one.\n\nRecords whose id exists here are skipped. Returns the number copied; "
                "durable at the next flush."),
    KOVA_METHOD("delete_collection", m_delete_collection, BorrowMode::kShared,
                "delete_collection($self, name)\n--\n\nDelete a collection from this "
                "database.\n\nRemoves its data file and log; an open handle of it stays usable "
                "until closed."),
    {nullptr, nullptr, 0, nullptr},
};

// No tp_free is given: for a collected type CPython fills in PyObject_GC_Del, which matches the
// PyObject_GC_New in allocate_database. The zero slot ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "High-performance embedded vector database.\n\nMade by kovadb.open(); stores "
                    "records (id, float32 vector, JSON metadata) and searches them.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(database_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(database_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_sq_length, reinterpret_cast<void*>(sq_length)},
    {Py_sq_contains, reinterpret_cast<void*>(sq_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(database_iter)},
    {0, nullptr},
};

// Calling the type from Python raises TypeError, which matters because the methods expect the
// state that init_database sets. Without Py_TPFLAGS_BASETYPE it cannot be subclassed either.
// Py_TPFLAGS_HAVE_GC requires the traverse slot above.
PyType_Spec kSpec = {
    "kovadb.VectorDatabase",
    sizeof(DatabaseObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

// A borrowed pointer, null until the type has been registered.
PyTypeObject* database_type() { return g_database_type; }

bool register_database_type(PyObject* module) {
  // The type is created once per process. If the module is initialised again, the same type is
  // added to the new module object, so existing handles keep matching it.
  if (g_database_type == nullptr) {
    g_database_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
    if (g_database_type == nullptr) return false;
  }
  // This reference is for the module's entry; the global keeps the one from PyType_FromSpec.
  Py_INCREF(g_database_type);
  return add_to_module(module, "VectorDatabase", reinterpret_cast<PyObject*>(g_database_type));
}

// First half of construction. The handle has no state and is not yet tracked by the collector, so
// apart from being dropped it can only be passed to init_database. The type must already be
// registered.
PyRef allocate_database() {
  auto* obj = PyObject_GC_New(DatabaseObject, database_type());
  if (obj == nullptr) return PyRef();
  // PyObject_GC_New sets up only the object header. Without this line, dropping the handle early
  // would make database_dealloc delete a garbage pointer.
  obj->state = nullptr;
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

// Second half of construction, to be called once on a handle from allocate_database: a second call
// would overwrite the state pointer and track the object twice. path and store are taken by value,
// so they are used up even on failure.
bool init_database(PyObject* allocated, std::string path, store::VectorStore store,
                   uint64_t dimensions, bool persistent) {
  auto* obj = reinterpret_cast<DatabaseObject*>(allocated);
  try {
    // Owned by the unique_ptr until the last step, so an exception on the way frees the partial
    // state and leaves obj->state null, which database_dealloc accepts.
    auto state = std::make_unique<DatabaseState>();
    state->path = std::move(path);
    // Shared ownership: whoever copies this pointer keeps the cell and its store alive after the
    // Python handle is gone.
    state->inner = std::make_shared<StoreCell>();
    state->inner->store.emplace(std::move(store));
    state->dimensions = dimensions;
    state->persistent = persistent;
    obj->state = state.release();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  // Tracked only once state is complete, so the collector does not see the handle half built.
  PyObject_GC_Track(allocated);
  return true;
}

// Runs both halves in one call, for a store that is already open.
PyRef make_database(std::string path, store::VectorStore store, uint64_t dimensions,
                    bool persistent) {
  PyRef handle = allocate_database();
  // The short circuit leaves path and store unmoved when allocation fails. If the second half
  // fails, handle's destructor frees the empty object and the exception stays pending.
  if (!handle ||
      !init_database(handle.get(), std::move(path), std::move(store), dimensions, persistent)) {
    return PyRef();
  }
  return handle;
}

}  // namespace kovadb::py
