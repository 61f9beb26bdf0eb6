// The module's small binding layer over the CPython C API: owned references, a guard that
// releases the interpreter lock, the FASTCALL argument binder, argument converters, error
// values and the call wrapper that turns C++ failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovadb::py {

// An owned (strong) reference. Null means "no object" (usually: an exception is set).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  ~PyRef() { Py_XDECREF(o_); }
  PyRef(const PyRef& other) : o_(other.o_) { Py_XINCREF(o_); }
  PyRef& operator=(const PyRef& other) {
    if (this != &other) {
      Py_XINCREF(other.o_);
      Py_XDECREF(o_);
      o_ = other.o_;
    }
    return *this;
  }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Releases the interpreter lock for its lifetime. REQUIRES: the lock is held on entry.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Guards one level of a recursive conversion with the interpreter's recursion limit: ok() is
// false (RecursionError set) when the input nests too deeply or contains itself.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : ok_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Whether an optional argument was passed as something other than None.
inline bool given(PyObject* o) { return o != nullptr && o != Py_None; }

// An error value of a call body: the exception type and its message. A body returns either
// a new object or one of these; the wrapper raises it.
struct PyError {
  PyObject* type;  // a borrowed exception type (e.g. PyExc_ValueError)
  std::string message;
};

// The result of a call body: a new reference, or an error to raise. `pending()` marks that a
// Python exception is already set (for example by a CPython call that failed).
class CallResult {
 public:
  CallResult(PyRef object) : object_(std::move(object)) {}  // NOLINT
  CallResult(PyError error) : error_(std::move(error)) {}   // NOLINT
  static CallResult pending() { return CallResult(PyRef()); }

  // Raises the error (if any) and returns the object or null.
  PyObject* finish() &&;

 private:
  PyRef object_;
  std::optional<PyError> error_;
};

// The module's panic exception class (derived from BaseException): raised for failures that
// unwind out of an operation instead of returning an error value.
PyObject* panic_exception_type();

// Describes the parameters of one entry: its name for messages, its parameter names in order,
// how many are required, and the index from which parameters are keyword-only.
struct Signature {
  const char* function;
  std::initializer_list<const char*> params;
  size_t required = 0;
  size_t keyword_only_from = SIZE_MAX;  // SIZE_MAX: none
};

// Binds FASTCALL-with-keywords arguments to `sig`: out[i] receives a borrowed reference or
// null for an absent optional parameter. On failure raises TypeError in the interpreter's
// wording and returns false. REQUIRES: out has room for sig.params.size() entries.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// Converts an argument to an unsigned machine-size integer: TypeError "argument '{}': {}" for
// a non-integer, OverflowError for a negative or too large value. Returns false with the
// exception set.
bool to_usize(PyObject* value, const char* name, size_t* out);

// Replaces the pending exception by `type` with the message prefix + its own text (fallback
// when it has none). Always returns false.
bool reraise_with_prefix(PyObject* type, const char* prefix, const char* fallback);

// None/absent, or an unsigned integer (to_usize rules), into `out`. False with the exception
// set on failure.
bool optional_usize(PyObject* value, const char* name, std::optional<uint64_t>* out);

// The UTF-8 text of a str argument, or nothing with TypeError "argument '{name}': ..." set.
std::optional<std::string_view> str_argument(PyObject* value, const char* name);

// Adds `object` (a new reference, stolen) under `name` to the module and appends the name to
// its __all__ list, creating the list on first use. Returns false with an exception set.
bool add_to_module(PyObject* module, const char* name, PyObject* object);

// Per-thread depth of calls into the module.
class CallScope {
 public:
  CallScope() { ++depth_; }
  ~CallScope() { --depth_; }
  static int depth() { return depth_; }

 private:
  static thread_local int depth_;
};

// Raises the C++ exception being handled as a Python exception. REQUIRES: called from a catch
// block.
void raise_from_current_exception();

// Runs a call body, catching every C++ failure: bad_alloc becomes MemoryError, anything else
// the panic exception with the failure's message.
template <typename Body>
PyObject* guarded_call(Body&& body) {
  CallScope scope;
  try {
    return std::forward<Body>(body)().finish();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

}  // namespace kovadb::py
