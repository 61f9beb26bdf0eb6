/*
 * Carries arguments from CPython into C++ and failures back out. A call body first has
 * bind_arguments sort the borrowed argument pointers into slots, then converts them one by one; a
 * failed step leaves a Python exception pending and reports false or an empty optional, so callers
 * stop at once. Errors that a body returns as values are raised in CallResult::finish, and C++
 * exceptions that escape it go through raise_from_current_exception. Apart from the per-thread
 * call depth, these functions need the interpreter lock.
 */
#include "python/src/pyutil.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovadb::py {

thread_local int CallScope::depth_ = 0;

// Callable only on an rvalue because it gives the reference away. A pending() result has neither
// error nor object, so it falls through to a null return with the earlier exception still set.
PyObject* CallResult::finish() && {
  if (error_) {
    PyErr_SetString(error_->type, error_->message.c_str());
    return nullptr;
  }
  return object_.release();
}

PyObject* panic_exception_type() {
  // Created once, with the interpreter lock held, and kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "kovadb.PanicException",
      "An unexpected internal failure inside kovadb. Derives from BaseException so that a "
      "handler for Exception does not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_from_current_exception() {
  try {
    // Rethrows the active exception so that the handlers below can sort it by type; with none
    // active this would terminate the process. bad_alloc comes first because it derives from
    // std::exception.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* type = panic_exception_type();
    // The static in panic_exception_type keeps a null if creating the class failed, so SystemError
    // stands in for it.
    PyErr_SetString(type != nullptr ? type : PyExc_SystemError, e.what());
  } catch (...) {
    PyObject* type = panic_exception_type();
    PyErr_SetString(type != nullptr ? type : PyExc_SystemError, "unknown internal failure");
  }
}

namespace {

// A key without a UTF-8 form matches nothing, and its error is cleared so that the caller can
// report an unexpected keyword. Comparing lengths first keeps a key with an embedded NUL from
// matching a shorter name.
bool name_equals(PyObject* key, const char* name) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return static_cast<size_t>(len) == std::strlen(name) && std::memcmp(utf8, name, len) == 0;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  const std::vector<const char*> params(sig.params);
  const size_t n = params.size();
  // Without keyword-only parameters keyword_only_from is SIZE_MAX, so the minimum is simply n.
  const size_t max_positional = std::min(n, sig.keyword_only_from);
  // Null marks a slot as unfilled; the duplicate and required checks below both depend on it.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;

  if (static_cast<size_t>(nargs) > max_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.function, max_positional, max_positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t found = n;
    for (size_t i = 0; i < n; ++i) {
      if (name_equals(key, params[i])) {
        found = i;
        break;
      }
    }
    if (found == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                   key);
      return false;
    }
    // A filled slot came from a positional argument or an earlier keyword: open("a", path="b")
    // fails here.
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   params[found]);
      return false;
    }
    // FASTCALL places keyword values right after the positional ones. For open("a", m=8), nargs is
    // 1 and k is 0, so args[1] goes to slot 2.
    out[found] = args[nargs + k];
  }

  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   params[i], i + 1);
      return false;
    }
  }
  return true;
}

bool to_usize(PyObject* value, const char* name, size_t* out) {
  // bool is a subclass of int, so True passes and converts to 1. A float has no __index__ and is
  // refused.
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer",
                 name, Py_TYPE(value)->tp_name);
    return false;
  }
  const std::string prefix = std::string("argument '") + name + "': ";
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return reraise_with_prefix(PyExc_TypeError, prefix.c_str(), "not an integer");
  size_t v = PyLong_AsSize_t(index.get());
  // The error marker equals the largest size_t, which is a valid input, so only a pending
  // exception means failure.
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
    // CPython raises OverflowError for negative and for too large values; keep its text but
    // name the argument.
    return reraise_with_prefix(PyExc_OverflowError, prefix.c_str(), "out of range");
  }
  *out = v;
  return true;
}

bool optional_usize(PyObject* value, const char* name, std::optional<uint64_t>* out) {
  // Leaves *out untouched, so the caller's initial value stands for "not given".
  if (value == nullptr || value == Py_None) return true;
  size_t v = 0;
  if (!to_usize(value, name, &v)) return false;
  *out = v;
  return true;
}

bool reraise_with_prefix(PyObject* type, const char* prefix, const char* fallback) {
  PyObject *old_type, *val, *tb;
  // Fetching clears the pending exception, which has to happen before PyObject_Str can run Python
  // code. The three references now belong to this function.
  PyErr_Fetch(&old_type, &val, &tb);
  PyErr_NormalizeException(&old_type, &val, &tb);
  PyRef text = PyRef::steal(val != nullptr ? PyObject_Str(val) : nullptr);
  // The characters belong to text, which must therefore outlive the PyErr_Format call.
  const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (reason == nullptr) PyErr_Clear();
  PyErr_Format(type, "%s%s", prefix, reason != nullptr ? reason : fallback);
  Py_XDECREF(old_type);
  Py_XDECREF(val);
  Py_XDECREF(tb);
  return false;
}

std::optional<std::string_view> str_argument(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'str'", name,
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &len);
  if (utf8 == nullptr) {
    const std::string prefix = std::string("argument '") + name + "': ";
    reraise_with_prefix(PyExc_TypeError, prefix.c_str(), "invalid UTF-8");
    return std::nullopt;
  }
  // The view points into the str object's own UTF-8 buffer, so it is valid only while that object
  // lives.
  return std::string_view(utf8, static_cast<size_t>(len));
}

bool add_to_module(PyObject* module, const char* name, PyObject* object) {
  if (object == nullptr) return false;
  PyRef owned = PyRef::steal(object);
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to a new list; other lookup errors are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  PyRef py_name = PyRef::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) return false;
  // PyModule_AddObjectRef takes its own reference, so owned still releases the stolen one on
  // success and on failure.
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace kovadb::py
