// compact, optimize and merge_from on the handle.
#include <mutex>
#include <shared_mutex>

#include "python/src/database_methods.h"

namespace kovadb::py {

CallResult m_compact(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  auto removed = with_store_released<ExclusiveHold>(
      *self->state->inner, [](store::VectorStore& store) { return store.compact(); });
  if (!removed) return convert_error(removed.error());
  return PyRef::steal(PyLong_FromUnsignedLongLong(*removed));
}

CallResult m_optimize(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  auto reordered = with_store_released<ExclusiveHold>(
      *self->state->inner, [](store::VectorStore& store) { return store.optimize(); });
  if (!reordered) return convert_error(reordered.error());
  return PyRef::steal(PyLong_FromUnsignedLongLong(*reordered));
}

CallResult m_merge_from(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"merge_from", {"other"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  if (!PyObject_TypeCheck(a[0], database_type())) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'other': '%s' object cannot be converted to "
                 "'VectorDatabase'",
                 Py_TYPE(a[0])->tp_name);
    return CallResult::pending();
  }
  auto* other = reinterpret_cast<DatabaseObject*>(a[0]);
  BorrowGuard other_borrow(other->state->borrow, BorrowMode::kShared);
  if (!other_borrow.ok()) return CallResult::pending();
  StoreCell& cell = *self->state->inner;
  StoreCell& other_cell = *other->state->inner;
  // Merging a store into itself copies nothing (and must not take its lock twice).
  if (&cell == &other_cell) return PyRef::steal(PyLong_FromLong(0));
  Result<uint64_t, CoreError> copied = uint64_t{0};
  {
    GilRelease unlocked;
    // Both stores exclusively, as writers (the merge commits the texts that `other` has
    // queued), all four locks at once, so that two merges in opposite directions cannot
    // deadlock.
    std::unique_lock writer(cell.writer_mutex, std::defer_lock);
    std::unique_lock lock(cell.mutex, std::defer_lock);
    std::unique_lock other_writer(other_cell.writer_mutex, std::defer_lock);
    std::unique_lock other_lock(other_cell.mutex, std::defer_lock);
    std::lock(writer, lock, other_writer, other_lock);
    copied = store_of(cell).merge_from(store_of(other_cell));
  }
  if (!copied) return convert_error(copied.error());
  return PyRef::steal(PyLong_FromUnsignedLongLong(*copied));
}

}  // namespace kovadb::py
