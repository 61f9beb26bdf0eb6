// Reading and deleting records (get, get_batch, exists, count, delete, delete_by_filter) and
// iteration (ids, items, the two lazy iterator classes).
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "python/src/convert.h"
#include "python/src/database_methods.h"
#include "python/src/filter_dict.h"

namespace kovadb::py {
namespace {

using nlohmann::json;

// The three values of a record dictionary. They are made only after the store lock is released:
// making Python objects may run the garbage collector, whose finalizers can release the
// interpreter lock to a thread that then waits for the store lock.
struct RecordValues {
  PyRef id;
  PyRef vector;
  PyRef metadata;
};

PyRef float_list(std::span<const float> v) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return list;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    // Returning here drops the half-filled list; its remaining slots are still null, which list
    // deallocation accepts.
    if (f == nullptr) return PyRef();
    // The macro takes over the reference to f and releases no earlier slot value, which fits a
    // list that was just made and is seen by nobody else.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// An id that is not valid UTF-8 is shown with replacement characters instead of raising. The
// length is passed along, so an embedded zero byte does not cut the text short.
PyRef utf8_str(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Values of one record; metadata nullptr is shown as `missing` (an empty dict or None).
std::optional<RecordValues> record_values(const std::string& id, std::span<const float> vec,
                                          const json* metadata, bool missing_as_none) {
  RecordValues v;
  v.id = utf8_str(id);
  v.vector = float_list(vec);
  if (metadata != nullptr) {
    v.metadata = json_to_pyobject(*metadata);
  } else {
    // Only m_items asks for None; m_get, m_get_batch and the item iterator give a record without
    // metadata an empty dict of its own.
    v.metadata = missing_as_none ? PyRef::borrow(Py_None) : PyRef::steal(PyDict_New());
  }
  if (!v.id || !v.vector || !v.metadata) return std::nullopt;
  return v;
}

// PyDict_SetItemString takes its own references, so `v` still owns its three objects afterwards
// and releases them as usual.
PyRef record_dict(const RecordValues& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "id", v.id.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "vector", v.vector.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "metadata", v.metadata.get()) < 0) {
    return PyRef();
  }
  return dict;
}

std::optional<std::vector<std::string>> ids_argument(PyObject* obj) {
  auto ids = read_strings(obj);
  if (!ids) prefix_type_error("ids");
  return ids;
}

// The dict check comes first so that a wrong type is reported with the argument's name. Errors
// from parse_filter itself are passed on as they are.
std::optional<store::MetadataFilter> filter_argument(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    raise_cast_error(obj, "dict");
    prefix_type_error("filter");
    return std::nullopt;
  }
  return parse_filter(obj);
}

// ---- iterators ----

enum class IteratorKind { kIds, kItems };

// What an iterator keeps between two steps: a snapshot of the ids and its place in it. It shares
// ownership of the store cell, so it stays usable after the database handle that made it is gone.
struct IteratorState {
  std::vector<std::string> ids;
  std::shared_ptr<StoreCell> inner;
  // Index of the next id to try; equal to ids.size() once the iterator is exhausted, and it never
  // moves back.
  size_t pos = 0;
  BorrowState borrow;
};

// PyObject_New runs no C++ constructors, so the members that need one live behind a pointer. It is
// null only between allocation and the end of make_iterator.
struct IteratorObject {
  PyObject_HEAD IteratorState* state;
};

// Filled on first use by iterator_type and not released here afterwards; null until then.
PyTypeObject* g_id_iterator_type = nullptr;
PyTypeObject* g_item_iterator_type = nullptr;

// An instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released after it, since tp_free is still needed in between.
void iterator_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IteratorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // The state may be null here when make_iterator failed halfway; deleting null does nothing.
  delete std::exchange(obj->state, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* iterator_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Walks the snapshot until it meets an id that is still in the store. With ids a, b, c taken at
// creation and b deleted since, the steps yield a, then c. A record added under a new id later is
// not seen, while an item is read as it is at its own step.
template <IteratorKind Kind>
PyObject* iterator_next(PyObject* self) {
  auto* obj = reinterpret_cast<IteratorObject*>(self);
  return guarded_call([&]() -> CallResult {
    // Exclusive, because the loop moves `pos`: two steps on one iterator must not overlap. A
    // refused borrow ends the call as a failure.
    BorrowGuard borrow(obj->state->borrow, BorrowMode::kExclusive);
    if (!borrow.ok()) return CallResult::pending();
    IteratorState& st = *obj->state;
    while (st.pos < st.ids.size()) {
      // The place moves on before the lookup, so if making the Python objects fails, the next step
      // goes on with the following id. The reference stays valid because `ids` is not changed
      // after creation.
      const std::string& id = st.ids[st.pos++];
      if constexpr (Kind == IteratorKind::kIds) {
        // The store lock is taken anew for each id and is not held between steps, so a paused
        // iterator does not block writers.
        const bool live = with_store<SharedHold>(
            *st.inner, [&](const store::VectorStore& store) { return store.contains(id); });
        if (live) return utf8_str(id);
      } else {
        std::optional<store::Record> record = with_store<SharedHold>(
            *st.inner, [&](const store::VectorStore& store) { return store.get(id); });
        if (record) {
          auto values = record_values(id, record->vector, record->metadata.get(), false);
          if (!values) return CallResult::pending();
          return record_dict(*values);
        }
      }
    }
    return CallResult::pending();  // end of iteration: no object, no exception
  });
}

PyType_Slot kIdIteratorSlots[] = {
    {Py_tp_doc, const_cast<char*>("Lazy iterator for VectorDatabase IDs.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<IteratorKind::kIds>)},
    {0, nullptr},
};
// Instantiation from Python is disallowed because only make_iterator sets the state pointer that
// iterator_next dereferences.
PyType_Spec kIdIteratorSpec = {"kovadb.VectorDatabaseIdIterator", sizeof(IteratorObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               kIdIteratorSlots};

PyType_Slot kItemIteratorSlots[] = {
    {Py_tp_doc, const_cast<char*>("Lazy iterator for VectorDatabase items.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<IteratorKind::kItems>)},
    {0, nullptr},
};
PyType_Spec kItemIteratorSpec = {"kovadb.VectorDatabaseIterator", sizeof(IteratorObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 kItemIteratorSlots};

// Returns a borrowed reference to the cached type. If creation fails the global stays null, an
// exception is set, and a later call tries again.
PyTypeObject* iterator_type(IteratorKind kind) {
  PyTypeObject*& type = kind == IteratorKind::kIds ? g_id_iterator_type : g_item_iterator_type;
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(
        PyType_FromSpec(kind == IteratorKind::kIds ? &kIdIteratorSpec : &kItemIteratorSpec));
  }
  return type;
}

// Copies all ids under one shared hold, so creating an iterator costs time and memory in
// proportion to the store, even if only a few steps are taken.
CallResult make_iterator(DatabaseState& st, IteratorKind kind) {
  std::vector<std::string> ids = with_store_released<SharedHold>(
      *st.inner, [](const store::VectorStore& store) { return store.ids(); });
  PyTypeObject* type = iterator_type(kind);
  if (type == nullptr) return CallResult::pending();
  auto* obj = PyObject_New(IteratorObject, type);
  if (obj == nullptr) return CallResult::pending();
  // PyObject_New leaves this field uninitialized; iterator_dealloc would otherwise delete a
  // garbage pointer if the next steps fail.
  obj->state = nullptr;
  // Owned before the state is allocated, so that a throwing `new` still frees the object through
  // iterator_dealloc.
  PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(obj));
  obj->state = new IteratorState{std::move(ids), st.inner, 0, {}};
  return owned;
}

}  // namespace

bool register_id_iterator_type(PyObject* module) {
  PyTypeObject* type = iterator_type(IteratorKind::kIds);
  if (type == nullptr) return false;
  // The extra reference goes with the module entry, so that the one held by the global cache is
  // kept. The item iterator's type is not registered here; it is made at the first iteration over
  // a database.
  Py_INCREF(type);
  return add_to_module(module, "VectorDatabaseIdIterator", reinterpret_cast<PyObject*>(type));
}

// An unknown id gives None, not an exception. The dict carries the id as the caller passed it.
CallResult m_get(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"get", {"id"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto id = str_argument(a[0], "id");
  if (!id) return CallResult::pending();
  std::optional<store::Record> record = with_store<SharedHold>(
      *self->state->inner, [&](const store::VectorStore& store) { return store.get(*id); });
  if (!record) return PyRef::borrow(Py_None);
  auto values = record_values(std::string(*id), record->vector, record->metadata.get(), false);
  if (!values) return CallResult::pending();
  return record_dict(*values);
}

// The result lines up with the argument by position: for ids a, x, a where x is unknown it is a
// dict, None and a second, separate dict for a.
CallResult m_get_batch(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"get_batch", {"ids"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto ids = ids_argument(a[0]);
  if (!ids) return CallResult::pending();
  std::shared_ptr<StoreCell> cell = self->state->inner;
  std::vector<std::optional<store::Record>> found;
  {
    // The order of these two matters. The interpreter lock is let go before waiting for the store
    // lock, and, as locals are destroyed in reverse, the store lock is dropped before the
    // interpreter lock is taken back. Holding one while waiting for the other could deadlock with
    // a thread doing the opposite.
    GilRelease unlocked;
    SharedHold lock(*cell);
    found.reserve(ids->size());
    // All lookups share one hold, so no write can fall between two ids of the same batch.
    for (const auto& id : *ids) found.push_back(store_of(*cell).get(id));
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids->size())));
  if (!list) return CallResult::pending();
  for (size_t i = 0; i < ids->size(); ++i) {
    PyRef item;
    if (found[i]) {
      auto values = record_values((*ids)[i], found[i]->vector, found[i]->metadata.get(), false);
      if (!values) return CallResult::pending();
      item = record_dict(*values);
      if (!item) return CallResult::pending();
    } else {
      item = PyRef::borrow(Py_None);
    }
    // release() hands the reference to the list; keeping it in `item` too would free the object
    // twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

CallResult m_exists(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static const Signature sig{"exists", {"id"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto id = str_argument(a[0], "id");
  if (!id) return CallResult::pending();
  // Asks only whether the id is present, so no record is fetched or converted.
  const bool live = with_store<SharedHold>(
      *self->state->inner, [&](const store::VectorStore& store) { return store.contains(*id); });
  return PyRef::borrow(live ? Py_True : Py_False);
}

CallResult m_count(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  static const Signature sig{"count", {"filter"}, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  PyObject* filter = nullptr;
  if (!optional_dict(a[0], "filter", &filter)) return CallResult::pending();
  // Parsed before the store lock is taken: a filter value's conversion may run Python code.
  std::optional<store::MetadataFilter> parsed;
  if (filter != nullptr) {
    parsed = parse_filter(filter);
    if (!parsed) return CallResult::pending();
  }
  StoreCell& cell = *self->state->inner;
  // Without a filter the count is the store's own length. With one, the matching runs with the
  // interpreter lock released, so other Python threads can go on meanwhile.
  if (!parsed) {
    const uint32_t n =
        with_store<SharedHold>(cell, [](const store::VectorStore& store) { return store.len(); });
    return PyRef::steal(PyLong_FromUnsignedLong(n));
  }
  const uint64_t n = with_store_released<SharedHold>(
      cell, [&](const store::VectorStore& store) { return store.count_matching(*parsed); });
  return PyRef::steal(PyLong_FromUnsignedLongLong(n));
}

// Runs `work(store, readers_beside)`, a deletion, as with_store_released runs a write. A
// rebuild of the vector index that the deletion sets off is built with readers let in beside
// it and writers kept out; only its swap takes the store lock exclusively again.
template <typename Work>
auto delete_released(StoreCell& cell, Work&& work) {
  // Declared before the hold so that it is destroyed after it: the store lock is gone by the time
  // this thread waits for the interpreter lock. `work` therefore runs without the interpreter lock
  // and must not touch Python objects.
  GilRelease unlocked;
  ExclusiveHold hold(cell);
  // Captures the hold by reference, so the callback is valid only while `work` runs and must not
  // be stored.
  const store::VectorStore::ReadersBeside readers_beside =
      [&hold](const std::function<void()>& build) { hold.readers_beside(build); };
  return std::forward<Work>(work)(store_of(cell), readers_beside);
}

CallResult m_delete(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static const Signature sig{"delete", {"ids"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto ids = ids_argument(a[0]);
  if (!ids) return CallResult::pending();
  // The ids are already C++ strings here, because the deletion runs without the interpreter lock.
  auto deleted = delete_released(*self->state->inner,
                                 [&](store::VectorStore& store, const auto& readers_beside) {
                                   return store.delete_batch(*ids, readers_beside);
                                 });
  // The error becomes a Python exception only now, after delete_released has returned and the
  // interpreter lock is held again.
  if (!deleted) return convert_error(deleted.error());
  return PyRef::steal(PyLong_FromUnsignedLongLong(*deleted));
}

CallResult m_delete_by_filter(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{"delete_by_filter", {"filter"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  // Unlike in m_count the filter is required. It is parsed before any store lock is taken for the
  // same reason as there.
  auto parsed = filter_argument(a[0]);
  if (!parsed) return CallResult::pending();
  auto deleted = delete_released(*self->state->inner,
                                 [&](store::VectorStore& store, const auto& readers_beside) {
                                   return store.delete_by_filter(*parsed, readers_beside);
                                 });
  if (!deleted) return convert_error(deleted.error());
  return PyRef::steal(PyLong_FromUnsignedLongLong(*deleted));
}

CallResult m_ids(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  return make_iterator(*self->state, IteratorKind::kIds);
}

// Receives a bare object pointer, so it sets up the exception guard and the borrow itself. The
// shared borrow ends once the iterator exists; later steps depend only on the iterator's own
// borrow and its share of the cell.
PyObject* database_iter(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  return guarded_call([&]() -> CallResult {
    BorrowGuard borrow(obj->state->borrow, BorrowMode::kShared);
    if (!borrow.ok()) return CallResult::pending();
    return make_iterator(*obj->state, IteratorKind::kItems);
  });
}

// Builds the whole list at once from a single hold, so it shows one state of the store, where
// iterating the database reads each record at its own step. The price is holding all records in
// memory together with their Python copies.
CallResult m_items(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  std::shared_ptr<StoreCell> cell = self->state->inner;
  std::vector<store::Record> records;
  {
    GilRelease unlocked;
    SharedHold lock(*cell);
    records = store_of(*cell).items();
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return CallResult::pending();
  for (size_t i = 0; i < records.size(); ++i) {
    // The true makes missing metadata None here, while iterating the database shows the same
    // record with an empty dict.
    auto values = record_values(records[i].id, records[i].vector, records[i].metadata.get(), true);
    if (!values) return CallResult::pending();
    PyRef dict = record_dict(*values);
    if (!dict) return CallResult::pending();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

}  // namespace kovadb::py
