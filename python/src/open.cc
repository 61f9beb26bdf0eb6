// open(): converts and checks the arguments, builds the store options, picks the in-memory or
// persistent route and wraps the store in a new handle.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "python/src/convert.h"
#include "python/src/database.h"
#include "src/kova/paths.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/options.h"

namespace kovadb::py {
namespace {

// Replaces a dimension count of 0, which is also what an omitted argument gives.
constexpr uint64_t kDefaultDimensions = 128;

// Accepts real booleans only. NumPy's bool is not a subclass of Python's, hence the second test;
// an integer such as 1 is refused by both.
bool is_bool_like(PyObject* obj) { return PyBool_Check(obj) || is_numpy_bool(obj); }

// Python's str.lower() of a str, as UTF-8.
std::optional<std::string> lower_text(PyObject* str) {
  PyRef lowered = PyRef::steal(PyObject_CallMethod(str, "lower", nullptr));
  if (!lowered) return std::nullopt;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &len);
  if (utf8 == nullptr) return std::nullopt;
  // The UTF-8 buffer belongs to the lowered str, which is released on return, so the bytes are
  // copied out.
  return std::string(utf8, static_cast<size_t>(len));
}

// Gives the text for use in error messages. A str that has no UTF-8 form yields "?" and its
// encoding error is cleared, so the caller's own ValueError is the one raised.
std::string text_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<size_t>(len));
}

enum class PathKind { kMissing, kDirectory, kOther };
// Every stat failure counts as kMissing, not just an absent file. stat follows symbolic links, so
// a link to a directory is kDirectory.
PathKind path_kind(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

// Runs in phases whose order decides which error a caller sees: all conversions come before the
// value checks, and those come before any file access. For example, an empty path together with
// m="x" reports the TypeError for m, while an empty path with m=2 reports the path. Failures
// return pending() if a Python exception is already set, and a PyError otherwise.
CallResult open_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"open",
                             {"path", "dimensions", "m", "ef_construction", "ef_search",
                              "quantization", "rescore", "oversample", "metric", "config"},
                             1};
  // One slot per name in sig, in the same order; the two must change together. The slots hold
  // borrowed references that the caller's argument array keeps alive.
  PyObject* a[10];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();

  // 1. Conversions, in parameter order.
  auto path_text = str_argument(a[0], "path");
  if (!path_text) return CallResult::pending();
  const std::string path(*path_text);
  size_t dimensions = 0;
  // Only an absent value selects the default here. An explicit None goes to to_usize and raises
  // TypeError, unlike the optional parameters below.
  if (a[1] != nullptr && !to_usize(a[1], "dimensions", &dimensions)) return CallResult::pending();
  std::optional<uint64_t> m, ef_construction, ef_search;
  if (!optional_usize(a[2], "m", &m) ||
      !optional_usize(a[3], "ef_construction", &ef_construction) ||
      !optional_usize(a[4], "ef_search", &ef_search)) {
    return CallResult::pending();
  }
  // Kept unconverted because it may be a bool or a str. Its type is examined among the value
  // checks, so a wrong type raises ValueError rather than TypeError.
  PyObject* quantization = (a[5] != nullptr && a[5] != Py_None) ? a[5] : nullptr;
  std::optional<bool> rescore;
  if (a[6] != nullptr && a[6] != Py_None) {
    if (!is_bool_like(a[6])) {
      PyErr_Format(PyExc_TypeError, "argument 'rescore': '%s' object cannot be converted to 'bool'",
                   Py_TYPE(a[6])->tp_name);
      return CallResult::pending();
    }
    int truth = PyObject_IsTrue(a[6]);
    if (truth < 0) return CallResult::pending();
    rescore = truth == 1;
  }
  std::optional<float> oversample;
  if (a[7] != nullptr && a[7] != Py_None) {
    double d = PyFloat_AsDouble(a[7]);
    // -1.0 is both the error marker and a possible input, so the pending exception decides. A
    // genuine -1.0 passes here and is refused by the range check below.
    if (d == -1.0 && PyErr_Occurred()) {
      reraise_with_prefix(PyExc_TypeError, "argument 'oversample': ", "not a number");
      return CallResult::pending();
    }
    // Narrowed before the range check, so a double just under the limit, such as 0.99999999,
    // rounds to 1.0f and is accepted.
    oversample = static_cast<float>(d);
  }
  PyObject* metric = nullptr;
  if (a[8] != nullptr && a[8] != Py_None) {
    if (!PyUnicode_Check(a[8])) {
      PyErr_Format(PyExc_TypeError, "argument 'metric': '%s' object cannot be converted to 'str'",
                   Py_TYPE(a[8])->tp_name);
      return CallResult::pending();
    }
    metric = a[8];
  }
  PyObject* config = nullptr;
  if (a[9] != nullptr && a[9] != Py_None) {
    if (!PyDict_Check(a[9])) {
      PyErr_Format(PyExc_TypeError, "argument 'config': '%s' object cannot be converted to 'dict'",
                   Py_TYPE(a[9])->tp_name);
      return CallResult::pending();
    }
    config = a[9];
  }

  // 2. Value checks, in order. An empty path would name hidden files in the working
  // directory, and the system calls would cut a path at a NUL byte, so that the data file and
  // the log became one file.
  if (path.empty()) return PyError{PyExc_ValueError, "Path must not be empty"};
  if (path.find('\0') != std::string::npos) {
    return PyError{PyExc_ValueError, "Path must not contain a NUL byte"};
  }
  // Both ends are allowed: 4 and 64 pass, 3 and 65 do not. An omitted m is not checked.
  if (m && (*m < 4 || *m > 64)) {
    return PyError{PyExc_ValueError, fmt::format("m must be between 4 and 64, got {}", *m)};
  }
  bool quantize = false;
  if (quantization != nullptr) {
    // True and False select quantisation directly. Strings are matched after lowering, so 'SQ8'
    // works, and anything else, including the integer 1, ends in the ValueError below.
    if (is_bool_like(quantization)) {
      int truth = PyObject_IsTrue(quantization);
      if (truth < 0) return CallResult::pending();
      quantize = truth == 1;
    } else if (PyUnicode_Check(quantization)) {
      auto lowered = lower_text(quantization);
      if (!lowered) return CallResult::pending();
      if (*lowered == "sq8" || *lowered == "scalar") {
        quantize = true;
      } else {
        return PyError{PyExc_ValueError,
                       fmt::format("Unknown quantization mode: '{}'\nValid modes: True, 'sq8', or "
                                   "'scalar' (4x smaller, ~99% recall)",
                                   text_of(quantization))};
      }
    } else {
      return PyError{PyExc_ValueError,
                     "quantization must be True, False, or 'sq8'/'scalar' (4x smaller, ~99% "
                     "recall)"};
    }
  }
  // Compared only if both were passed as arguments; equality is allowed. With m=32, an
  // ef_construction of 20 is refused and 32 passes.
  if (m && ef_construction && *ef_construction < *m) {
    return PyError{PyExc_ValueError,
                   fmt::format("ef_construction ({}) must be >= m ({})", *ef_construction, *m)};
  }
  if (oversample && *oversample < 1.0f) {
    return PyError{PyExc_ValueError, fmt::format("oversample must be >= 1.0, got {}", *oversample)};
  }
  // Stays empty when no metric was passed, which lets the options tell "not given" from an
  // explicit 'l2'.
  std::optional<distance::DistanceMetric> metric_value;
  if (metric != nullptr) {
    auto lowered = lower_text(metric);
    if (!lowered) return CallResult::pending();
    if (*lowered == "l2" || *lowered == "euclidean") {
      metric_value = distance::DistanceMetric::kL2;
    } else if (*lowered == "cosine") {
      metric_value = distance::DistanceMetric::kCosine;
    } else if (*lowered == "dot" || *lowered == "ip") {
      metric_value = distance::DistanceMetric::kNegDot;
    } else {
      return PyError{PyExc_ValueError,
                     fmt::format("Unknown metric: '{}'. Valid: l2, euclidean, cosine, dot, ip",
                                 text_of(metric))};
    }
  }

  // Quantised graphs measure squared L2 whatever the metric, and such a store cannot be
  // reopened under another metric: refuse the combination before anything is opened.
  if (quantize && metric_value && *metric_value != distance::DistanceMetric::kL2) {
    return PyError{PyExc_ValueError, std::string(store::msg::kQuantizationNeedsL2)};
  }

  // 3-4. Dimension count and options. The store keeps its dimension in 32 bits: a larger
  // count would be cut to its low bits.
  if (dimensions > std::numeric_limits<uint32_t>::max()) {
    return PyError{PyExc_ValueError, fmt::format("dimensions must be at most {}, got {}",
                                                 std::numeric_limits<uint32_t>::max(), dimensions)};
  }
  const uint64_t dims = dimensions == 0 ? kDefaultDimensions : dimensions;
  store::VectorStoreOptions options;
  options.m = m;
  options.ef_construction = ef_construction;
  options.ef_search = ef_search;
  options.dimensions = dims;
  options.quantization = quantize;
  options.rescore = rescore;
  // NaN reaches this point because the earlier test NaN < 1.0 is false; it becomes 1.0 here. If
  // oversample was not given, the options keep their own initial value.
  if (oversample) options.oversample = std::isnan(*oversample) ? 1.0f : std::max(*oversample, 1.0f);
  options.metric = metric_value;

  // 5-6. In-memory route.
  if (path == ":memory:") {
    auto built = options.build();
    if (!built) {
      return PyError{PyExc_ValueError, "Failed to create store: " + built.error().message()};
    }
    PyRef handle = make_database(path, std::move(built).value(), dims, false);
    if (!handle) return CallResult::pending();
    return handle;
  }

  // Taken before any store is opened, since opening may create files and change the answer. The
  // quantisation check below relies on this same result.
  const PathKind kind = path_kind(path);
  const std::string data_file = kova::database_paths(path).data_file;
  // With an existing notes.txt whose data file notes.txt.kova is absent, the path is refused. The
  // data_file != path test leaves out a path that is its own data file, and a directory is not
  // refused here.
  if (kind == PathKind::kOther && data_file != path && path_kind(data_file) == PathKind::kMissing) {
    // An existing file that is not a database: refuse rather than write beside it.
    return PyError{PyExc_ValueError,
                   fmt::format("Path '{}' exists and is not a kovadb database", path)};
  }

  // 7. Persistent route.
  if (config != nullptr) {
    // Only the 'hnsw' entry is looked up; a config without it changes nothing.
    PyObject* hnsw = PyDict_GetItemString(config, "hnsw");  // borrowed
    if (hnsw != nullptr) {
      PyRef hold = PyRef::borrow(hnsw);
      if (!PyDict_Check(hnsw)) return PyError{PyExc_ValueError, "'hnsw' must be a dict"};
      // Pairs each config key with the option it fills, so that one loop can write through the
      // pointers.
      struct Entry {
        const char* key;
        std::optional<uint64_t>* field;
      } entries[] = {{"m", &options.m},
                     {"ef_construction", &options.ef_construction},
                     {"ef_search", &options.ef_search}};
      for (const Entry& e : entries) {
        // The options already hold the call's arguments, so a set field wins over config. With m=8
        // and {'hnsw': {'m': 32, 'ef_search': 50}}, m stays 8 and an omitted ef_search becomes 50.
        if (e.field->has_value()) continue;
        PyObject* v = PyDict_GetItemString(hnsw, e.key);  // borrowed
        if (v == nullptr) continue;
        PyRef hold_v = PyRef::borrow(v);
        // Takes int objects only: None or an object that merely offers __index__ raises TypeError
        // here, although to_usize would accept the latter as an argument.
        size_t value = PyLong_AsSize_t(v);
        if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return CallResult::pending();
        *e.field = value;
      }
    }
  }
  // The data file usually lies beside the path (path + ".kova"), so its existence counts too:
  // otherwise a quantization request on an existing database would be silently ignored.
  if (quantize && (kind != PathKind::kMissing || path_kind(data_file) != PathKind::kMissing)) {
    auto existing = store::VectorStore::open(path);
    if (!existing) return convert_error(existing.error());
    // An existing database with no vectors passes, so quantisation can still be requested for it.
    if (existing->len() > 0) {
      return PyError{PyExc_ValueError,
                     "Cannot enable quantization on existing database. Create a new database "
                     "with quantization."};
    }
  }  // the probing store is closed here, releasing its lock
  auto opened = store::VectorStore::open_with_options(path, options);
  if (!opened) return convert_error(opened.error());
  PyRef handle = make_database(path, std::move(opened).value(), dims, true);
  if (!handle) return CallResult::pending();
  return handle;
}

}  // namespace

// The lambda may capture by reference because guarded_call runs it before returning. C++
// exceptions must not unwind into the interpreter, so the whole body runs inside that wrapper.
PyObject* open_database(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() { return open_body(args, nargs, kwnames); });
}

}  // namespace kovadb::py
