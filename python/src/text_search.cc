// search_text and search_hybrid on the handle. Until the store carries a text index these
// methods check their arguments and report that text search is not enabled.
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "python/src/convert.h"
#include "python/src/database_methods.h"
#include "python/src/filter_dict.h"
#include "python/src/search.h"
#include "python/src/store_ops.h"

namespace kovadb::py {
namespace {

const char kTextNotEnabled[] = "Text search not enabled. Call enable_text_search() first.";

bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// An f32 in the shortest decimal form that reads back as the same value, without exponent.
std::string plain_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Expand d.ddde±x into plain digits.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  const size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    int_len = static_cast<int>(dot);
  }
  int point = int_len + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace

CallResult m_search_text(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"search_text", {"query", "k"}, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  if (!str_argument(a[0], "query")) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[1], "k", &k)) return CallResult::pending();
  if (k == 0) return PyError{PyExc_ValueError, "k must be greater than 0"};
  StoreCell& cell = *self->state->inner;
  std::unique_lock lock(cell.mutex);
  // No store carries a text index yet, so every call ends here.
  return convert_error(CoreError(kTextNotEnabled));
}

CallResult m_search_hybrid(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"search_hybrid",
                             {"query_vector", "query_text", "k", "filter", "alpha", "rrf_k",
                              "subscores"},
                             3};
  PyObject* a[7];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  if (!str_argument(a[1], "query_text")) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[2], "k", &k)) return CallResult::pending();
  PyObject* filter = nullptr;
  if (given(a[3])) {
    if (!PyDict_Check(a[3])) {
      raise_cast_error(a[3], "dict");
      return prefix_type_error("filter"), CallResult::pending();
    }
    filter = a[3];
  }
  std::optional<float> alpha;
  if (given(a[4])) {
    double d = PyFloat_AsDouble(a[4]);
    if (d == -1.0 && PyErr_Occurred()) return prefix_type_error("alpha"), CallResult::pending();
    alpha = static_cast<float>(d);
  }
  std::optional<uint64_t> rrf_k;
  if (!optional_usize(a[5], "rrf_k", &rrf_k)) return CallResult::pending();
  if (given(a[6]) && !PyBool_Check(a[6]) && !is_numpy_bool(a[6])) {
    PyErr_Format(PyExc_TypeError, "argument 'subscores': '%s' object cannot be converted to "
                 "'bool'", Py_TYPE(a[6])->tp_name);
    return CallResult::pending();
  }

  if (k == 0) return PyError{PyExc_ValueError, "k must be greater than 0"};
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    return PyError{PyExc_ValueError,
                   "alpha must be between 0.0 and 1.0, got " + plain_float(*alpha)};
  }
  if (rrf_k && *rrf_k == 0) return PyError{PyExc_ValueError, "rrf_k must be greater than 0"};
  auto query = extract_query_vector(a[0]);
  if (!query) return CallResult::pending();
  if (filter != nullptr && !parse_filter(filter)) return CallResult::pending();

  StoreCell& cell = *self->state->inner;
  std::unique_lock lock(cell.mutex);
  const store::VectorStore& store = store_of(cell);
  // The store tests the query's length before anything else.
  if (query->size() != store.dimensions()) {
    return convert_error(CoreError(fmt::format(
        "Query vector dimension {} does not match store dimension {}", query->size(),
        store.dimensions())));
  }
  return convert_error(CoreError(kTextNotEnabled));
}

}  // namespace kovadb::py
