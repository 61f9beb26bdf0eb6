// Conversion between Python objects and C++ values: JSON values (record metadata, filter
// values), vectors, query arrays and optional arguments.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "python/src/pyutil.h"

namespace kovadb::py {

// Converts a Python object into a JSON value. Values nested beyond the interpreter's recursion
// limit (or containing themselves) raise RecursionError. On failure returns nothing with a Python
// exception set: ValueError "Unsupported type '{}' for metadata. ..." for an object of no JSON
// kind, the TypeError of the string conversion for a dict key that is not a str.
std::optional<nlohmann::json> pyobject_to_json(PyObject* obj);

// Converts a JSON value into a new Python object (null on failure, with the exception set).
PyRef json_to_pyobject(const nlohmann::json& value);

// TypeError "'{type}' object cannot be cast as '{target}'" for obj; returns false.
bool raise_cast_error(PyObject* obj, const char* target);

// The UTF-8 text of a str, or nothing with TypeError "'{}' object cannot be cast as 'str'"
// set (also for a str that is not valid UTF-8).
std::optional<std::string_view> str_to_utf8(PyObject* obj);

// Whether obj is a numpy bool scalar (numpy.bool_, named numpy.bool from numpy 2 on).
bool is_numpy_bool(PyObject* obj);

// An optional dict argument, not converted: *out is set to a dict and left as it is for None
// or an absent argument; anything else raises TypeError "argument '{name}': '{type}' object
// cannot be cast as 'dict'". False with the exception set on failure.
bool optional_dict(PyObject* value, const char* name, PyObject** out);

// A str interned for the life of the process (the keys of result dicts).
PyObject* interned(const char* text);

}  // namespace kovadb::py

namespace kovadb::py {

// 1 when obj is a numpy.ndarray, 0 when not, -1 with an exception set when numpy cannot be
// loaded (RuntimeError "Failed to access NumPy array API capsule: ...").
int is_ndarray(PyObject* obj);

// A read-only buffer view of an ndarray, released at destruction.
class ArrayView {
 public:
  ArrayView() = default;
  ~ArrayView() {
    if (held_) PyBuffer_Release(&view_);
  }
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;

  // False with an exception set when obj exports no strided buffer.
  bool acquire(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return false;
    held_ = true;
    return true;
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }
  const Py_buffer& view() const { return view_; }
  bool is_float32() const {
    const char* f = view_.format != nullptr ? view_.format : "B";
    return view_.itemsize == 4 && (std::strcmp(f, "f") == 0 || std::strcmp(f, "=f") == 0 ||
                                   std::strcmp(f, "<f") == 0 || std::strcmp(f, "@f") == 0);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A query array: a numpy.ndarray (a subclass too) of float32 elements in `ndim` dimensions (1
// or 2), read through its buffer at its strides, so in any element order.
class QueryArray {
 public:
  // 1 when obj is such an array (now viewed), 0 when it is not (no exception left), -1 with an
  // exception set when numpy cannot be loaded.
  int view(PyObject* obj, int ndim);
  // Whether the elements lie in one block: in C order ('C'), Fortran order ('F') or either
  // ('A').
  bool contiguous(char order) const { return PyBuffer_IsContiguous(&array_.view(), order) != 0; }
  size_t extent(int dim) const { return static_cast<size_t>(array_.view().shape[dim]); }
  // Copies row i of a 2-D array (the whole array for a 1-D one, with i = 0) into out, which
  // has room for extent(ndim - 1) floats.
  void copy_row(size_t i, float* out) const;

 private:
  ArrayView array_;
};

// Reads a vector: any sequence except a str, each item through the float protocol, rounded to
// f32. On failure returns nothing with TypeError set ("Can't extract `str` to `Vec`", "'{}'
// object cannot be cast as 'Sequence'", or the float protocol's own error). A C-contiguous
// 1-D ndarray of float16, float32 or float64 in native byte order is read through its buffer,
// to the same values.
std::optional<std::vector<float>> read_vector(PyObject* obj);
// Reads a list of vectors (a sequence of sequences; a 2-D array row by row). A C-contiguous
// 2-D ndarray of float16, float32 or float64 in native byte order is read through its buffer,
// to the same values the row-by-row path gives.
std::optional<std::vector<std::vector<float>>> read_vectors(PyObject* obj);
// Reads a list of str (any sequence except a str).
std::optional<std::vector<std::string>> read_strings(PyObject* obj);

// When the pending exception is a TypeError, replaces it with TypeError "argument '{name}':
// {message}". Always returns false.
bool prefix_type_error(const char* name);

}  // namespace kovadb::py
