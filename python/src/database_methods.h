// Method entry points of VectorDatabase: the wrappers that bind, borrow and guard a method
// body, and the bodies defined outside database.cc.
#pragma once

#include <optional>
#include <string_view>

#include "python/src/database.h"
#include "python/src/handle.h"
#include "python/src/pyutil.h"

namespace kovadb::py {

using MethodBody = CallResult (*)(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);

// FASTCALL-with-keywords entry of a method: borrows the handle in `Mode`, runs the body.
template <MethodBody Body, BorrowMode Mode>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  return guarded_call([&]() -> CallResult {
    BorrowGuard borrow(obj->state->borrow, Mode);
    if (!borrow.ok()) return CallResult::pending();
    return Body(obj, args, nargs, kwnames);
  });
}

// No-argument entry of a method.
template <MethodBody Body, BorrowMode Mode>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return method_entry<Body, Mode>(self, nullptr, 0, nullptr);
}

// Runs a slot body returning an integer (-1 with an exception set on failure), catching C++
// failures like guarded_call.
template <typename Body>
auto guarded_slot(Body&& body) -> decltype(body()) {
  CallScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    raise_from_current_exception();
    return -1;
  }
}

// Bodies defined in write.cc, read.cc, ...
CallResult m_set(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_update(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_get(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_get_batch(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_exists(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_count(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_delete(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_delete_by_filter(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_ids(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_items(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_search(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_search_batch(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_debug_search_timing(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_collection(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_collections(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_delete_collection(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_compact(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_optimize(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_merge_from(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_search_text(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
CallResult m_search_hybrid(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* database_iter(PyObject* self);
bool register_id_iterator_type(PyObject* module);

}  // namespace kovadb::py
