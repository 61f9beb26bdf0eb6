/*
 * Moves values between CPython objects and C++: metadata to and from nlohmann JSON, and vectors,
 * lists of vectors and strings into standard containers. The JSON walks recurse with a
 * RecursionGuard at each level, while the vector readers first try to copy an ndarray's buffer
 * directly and otherwise go item by item through the sequence protocol. Failure travels as an
 * empty optional, a null PyRef, false or -1 with a Python exception pending; probes that merely
 * choose a path clear theirs. Nearly all of it touches reference counts or the interpreter's error
 * state, so the calling thread must hold the interpreter lock.
 */
#include "python/src/convert.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovadb::py {
namespace {

using nlohmann::json;

// The unqualified name of an object's type, or "unknown".
std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    const char* text = PyUnicode_AsUTF8(name.get());
    // The text belongs to name, so it is copied into the returned string before name drops its
    // reference.
    if (text != nullptr) return text;
  }
  PyErr_Clear();
  return "unknown";
}

std::optional<json> unsupported(PyObject* obj) {
  PyErr_Format(PyExc_ValueError,
               "Unsupported type '%s' for metadata. Supported: str, int, float, bool, None, "
               "list, dict",
               type_name(obj).c_str());
  return std::nullopt;
}

// Declared ahead because the container helpers and convert call each other.
std::optional<json> convert(PyObject* obj, int depth);

std::optional<json> convert_dict(PyObject* obj, int depth) {
  json out = json::object();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // k is a view into the key's own cached UTF-8, so it is still readable at the insertion below
    // because hold_key keeps the key alive.
    auto k = str_to_utf8(key);
    if (!k) return std::nullopt;
    // Keep both alive: converting the value may run Python code that changes the dict.
    PyRef hold_key = PyRef::borrow(key);
    PyRef hold_value = PyRef::borrow(value);
    auto v = convert(value, depth + 1);
    if (!v) return std::nullopt;
    // The default nlohmann object sorts by key, so insertion order is lost: {"b": 1, "a": 2} comes
    // back from json_to_pyobject with "a" first.
    out[std::string(*k)] = std::move(*v);
  }
  return out;
}

std::optional<json> convert_list(PyObject* obj, int depth) {
  json out = json::array();
  const Py_ssize_t initial = PyList_GET_SIZE(obj);
  // Converting an item may run Python code that resizes the list. The current size keeps the index
  // in bounds if it shrinks, and the initial size ends the loop if it keeps growing: a list of 3
  // that grows to 5 yields 3 values.
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    auto v = convert(item.get(), depth + 1);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// Tries the kinds in a fixed order, which decides the result for objects that fit several: bool
// precedes int because Python's bool is an int subclass, and both number protocols precede dict
// and list.
std::optional<json> convert(PyObject* obj, int depth) {
  RecursionGuard guard(" while converting metadata");
  if (!guard.ok()) return std::nullopt;
  if (obj == Py_None) return json(nullptr);
  if (PyBool_Check(obj)) return json(obj == Py_True);
  // A numpy bool does not derive from Python's bool, so the check above misses it.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return json(truth == 1);
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 != nullptr) return json(std::string(utf8, static_cast<size_t>(len)));
    PyErr_Clear();  // lone surrogates: no other kind applies, ends as unsupported
  }
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // -1 is both a valid value and the error marker; the pending exception tells them apart.
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        // Non-negative values take the unsigned kind, as in nlohmann's parser: 5 becomes
        // number_unsigned, -5 number_integer.
        if (v >= 0) return json(static_cast<uint64_t>(v));
        return json(static_cast<int64_t>(v));
      }
    }
    // An int outside the signed 64-bit range goes on to the float protocol: 2**63 becomes the
    // double 9223372036854775808.0, while 10**400 overflows there too and ends as unsupported.
    PyErr_Clear();
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    // JSON has no NaN or infinity, so both become null.
    return std::isfinite(d) ? json(d) : json(nullptr);
  }
  {
    // Takes objects with __float__, such as a numpy float32, and ints too large for the branch
    // above.
    double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) return std::isfinite(d) ? json(d) : json(nullptr);
    PyErr_Clear();
  }
  // Tuples and sets match neither check and end as unsupported.
  if (PyDict_Check(obj)) return convert_dict(obj, depth);
  if (PyList_Check(obj)) return convert_list(obj, depth);
  return unsupported(obj);
}

}  // namespace

bool raise_cast_error(PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", type_name(obj).c_str(),
               target);
  return false;
}

// The view points into the UTF-8 form that CPython caches on the str, so it is valid only while
// obj is alive; a caller that needs the text longer must copy it.
std::optional<std::string_view> str_to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_cast_error(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) return std::nullopt;  // UnicodeEncodeError is set
  return std::string_view(utf8, static_cast<size_t>(len));
}

std::optional<json> pyobject_to_json(PyObject* obj) { return convert(obj, 0); }

namespace {

// The reverse of convert. A failure at any depth returns null, and the partly built containers are
// freed as their PyRefs go out of scope.
PyRef to_python(const json& value, int depth) {
  RecursionGuard guard(" while converting metadata");
  if (!guard.ok()) return PyRef();
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return PyRef::borrow(Py_None);
    case json::value_t::boolean:
      return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Mirrors convert, which turns ints above INT64_MAX into doubles. Precision is lost: 2^63 +
      // 1 comes back as the float 2^63.
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        return PyRef::steal(PyFloat_FromDouble(static_cast<double>(u)));
      }
      return PyRef::steal(PyLong_FromUnsignedLongLong(u));
    }
    case json::value_t::number_integer:
      return PyRef::steal(PyLong_FromLongLong(value.get<int64_t>()));
    case json::value_t::number_float:
      return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // With "replace", invalid UTF-8 yields U+FFFD characters instead of an exception.
      return PyRef::steal(
          PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case json::value_t::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const auto& item : value) {
        PyRef v = to_python(item, depth + 1);
        if (!v) return PyRef();
        // PyList_SET_ITEM steals the reference, hence release. Slots not yet filled are null,
        // which list deallocation accepts if a later item fails.
        PyList_SET_ITEM(list.get(), i++, v.release());
      }
      return list;
    }
    case json::value_t::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (const auto& [k, item] : value.items()) {
        PyRef key = PyRef::steal(
            PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
        if (!key) return PyRef();
        PyRef v = to_python(item, depth + 1);
        // Unlike the list store, PyDict_SetItem takes references of its own, so key and v still
        // drop theirs.
        if (!v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return PyRef();
      }
      return dict;
    }
    case json::value_t::binary:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "Unsupported JSON value");
  return PyRef();
}

}  // namespace

PyRef json_to_pyobject(const nlohmann::json& value) { return to_python(value, 0); }

// Compares the type's name, so numpy need not be imported to answer.
bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool optional_dict(PyObject* value, const char* name, PyObject** out) {
  if (!given(value)) return true;
  if (!PyDict_Check(value)) {
    // The cast error has to be pending first, since prefix_type_error rewrites it with the
    // argument's name.
    raise_cast_error(value, "dict");
    return prefix_type_error(name);
  }
  *out = value;
  return true;
}

PyObject* interned(const char* text) {
  return PyUnicode_InternFromString(text);  // kept for the life of the process
}

}  // namespace kovadb::py

namespace kovadb::py {
namespace {

// numpy.ndarray, imported at the first conversion; null with an exception set on failure.
PyObject* ndarray_type() {
  // Set only on success, so a failed import is tried again at the next call.
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  PyRef nd = numpy ? PyRef::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : PyRef();
  if (!nd) {
    reraise_with_prefix(PyExc_RuntimeError,
                        "Failed to access NumPy array API capsule: ", "numpy is not available");
    return nullptr;
  }
  type = nd.release();  // kept for the life of the process
  return type;
}

// The float element types read straight from an array's buffer.
enum class FloatKind : uint8_t { kF16, kF32, kF64 };

// The element type of a buffer of native-order floats, or nothing.
std::optional<FloatKind> float_kind(const Py_buffer& v) {
  if (v.format == nullptr) return std::nullopt;
  const char* f = v.format;
  // Skips a mark that means native order. ">f" keeps its mark, fails the one-character test below
  // and is left to the sequence path.
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  if (f[0] == '\0' || f[1] != '\0') return std::nullopt;
  if (f[0] == 'e' && v.itemsize == 2) return FloatKind::kF16;
  if (f[0] == 'f' && v.itemsize == 4) return FloatKind::kF32;
  if (f[0] == 'd' && v.itemsize == 8) return FloatKind::kF64;
  return std::nullopt;
}

// IEEE half to float, exactly (every half is a float).
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);  // infinity or NaN with its payload
  } else if (exponent != 0) {
    // Rebiases the exponent from 15 to 127 (hence 112) and widens the mantissa from 10 to 23 bits.
    // 0xC100 has exponent 16 and mantissa 256, giving 0xC0200000, which is -2.5.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else {
    // Zero or subnormal: mantissa x 2^-24, exact in float.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    // Negation keeps the sign of zero: 0x8000 gives -0.0.
    return sign != 0 ? -magnitude : magnitude;
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

// Narrows `count` elements of `kind` at p to f32 into out. A float64 is rounded once, as the
// float protocol's double is.
void floats_from_buffer(FloatKind kind, const char* p, size_t count, float* out) {
  switch (kind) {
    case FloatKind::kF32:
      // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
      if (count != 0) std::memcpy(out, p, count * sizeof(float));
      return;
    case FloatKind::kF64:
      for (size_t i = 0; i < count; ++i) {
        double d;
        // The buffer need not be aligned for double, so each element is copied out rather than
        // read through a cast pointer.
        std::memcpy(&d, p + i * sizeof(double), sizeof(double));
        out[i] = static_cast<float>(d);
      }
      return;
    case FloatKind::kF16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, p + i * 2, 2);
        out[i] = half_to_float(h);
      }
      return;
  }
}

// Views obj when it is a C-contiguous ndarray (not a subclass) of `ndim` dimensions holding
// native-order floats; false (no exception left) for anything else, which then takes the sequence
// path.
bool float_array(PyObject* obj, int ndim, ArrayView& array, FloatKind& kind) {
  // Exactly an ndarray: subclasses such as numpy.matrix index differently.
  if (!PyObject_CheckBuffer(obj)) return false;
  // Reached only by objects that export a buffer, so a plain list does not trigger the numpy
  // import.
  PyObject* type = ndarray_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return false;
  if (!array.acquire(obj)) {
    PyErr_Clear();
    return false;
  }
  const Py_buffer& v = array.view();
  auto k = float_kind(v);
  // Contiguity matters because floats_from_buffer steps by element size and ignores strides. On
  // false the view stays held until the caller's ArrayView is destroyed.
  if (v.ndim != ndim || !k.has_value() || !PyBuffer_IsContiguous(&v, 'C')) return false;
  kind = *k;
  return true;
}

// A sequence other than a str, as a fast sequence (list or tuple) or nothing with TypeError.
PyRef as_sequence(PyObject* obj) {
  // A str is itself a sequence of one-character strs, so it has to be refused before the sequence
  // check.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return PyRef();
  }
  if (!PySequence_Check(obj)) {
    raise_cast_error(obj, "Sequence");
    return PyRef();
  }
  return PyRef::steal(PySequence_Fast(obj, "expected a sequence"));
}

}  // namespace

// Subclasses count here, unlike in float_array's exact type test.
int is_ndarray(PyObject* obj) {
  PyObject* type = ndarray_type();
  if (type == nullptr) return -1;
  return PyObject_IsInstance(obj, type);
}

int QueryArray::view(PyObject* obj, int ndim) {
  const int nd = is_ndarray(obj);
  if (nd <= 0) return nd;
  if (!array_.acquire(obj)) {
    PyErr_Clear();
    return 0;
  }
  if (array_.view().ndim == ndim && array_.is_float32()) return 1;
  // acquire overwrites the stored view without releasing it, so a rejected view is given back
  // before another attempt.
  array_.release();
  return 0;
}

void QueryArray::copy_row(size_t i, float* out) const {
  const Py_buffer& v = array_.view();
  const char* row = static_cast<const char*>(v.buf);
  // Strides are in bytes and may be negative, hence the signed arithmetic. For a float32 array
  // sliced [:, ::2] the column step is 8, which skips the block copy below and takes the element
  // loop.
  if (v.ndim == 2) row += static_cast<Py_ssize_t>(i) * v.strides[0];
  const size_t n = extent(v.ndim - 1);
  const Py_ssize_t step = v.strides[v.ndim - 1];
  if (step == static_cast<Py_ssize_t>(sizeof(float))) {
    if (n != 0) std::memcpy(out, row, n * sizeof(float));
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    std::memcpy(&out[j], row + static_cast<Py_ssize_t>(j) * step, sizeof(float));
  }
}

std::optional<std::vector<float>> read_vector(PyObject* obj) {
  ArrayView array;
  FloatKind kind;
  if (float_array(obj, 1, array, kind)) {
    const Py_buffer& v = array.view();
    std::vector<float> out(static_cast<size_t>(v.shape[0]));
    floats_from_buffer(kind, static_cast<const char*>(v.buf), out.size(), out.data());
    return out;
  }
  PyRef seq = as_sequence(obj);
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double d = PyFloat_Check(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    out.push_back(static_cast<float>(d));
  }
  return out;
}

std::optional<std::vector<std::vector<float>>> read_vectors(PyObject* obj) {
  ArrayView array;
  FloatKind kind;
  if (float_array(obj, 2, array, kind)) {
    const Py_buffer& v = array.view();
    const auto rows = static_cast<size_t>(v.shape[0]);
    const auto cols = static_cast<size_t>(v.shape[1]);
    const auto* base = static_cast<const char*>(v.buf);
    // Rows are packed because the array is C-contiguous: with 4 float16 columns a row is 8 bytes,
    // so row 2 starts at byte 16.
    const size_t row_bytes = cols * static_cast<size_t>(v.itemsize);
    std::vector<std::vector<float>> out(rows);
    for (size_t i = 0; i < rows; ++i) {
      out[i].resize(cols);
      floats_from_buffer(kind, base + i * row_bytes, cols, out[i].data());
    }
    return out;
  }
  PyRef seq = as_sequence(obj);
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::vector<float>> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Rows may differ in length: [[1, 2], [3]] gives vectors of 2 and 1 floats.
    auto v = read_vector(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::vector<std::string>> read_strings(PyObject* obj) {
  PyRef seq = as_sequence(obj);
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = str_to_utf8(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!s) return std::nullopt;
    out.emplace_back(*s);
  }
  return out;
}

bool prefix_type_error(const char* name) {
  // An exception must be pending on entry. One of another type, such as UnicodeEncodeError from
  // str_to_utf8, is left as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  const std::string prefix = std::string("argument '") + name + "': ";
  return reraise_with_prefix(PyExc_TypeError, prefix.c_str(), "invalid value");
}

}  // namespace kovadb::py
