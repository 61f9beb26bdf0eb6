// The module initialiser: single-phase initialisation, one owner interpreter, registration of
// the module's functions and classes in a fixed order.
#include <atomic>
#include <cstdint>

#include "python/src/database.h"
#include "python/src/database_methods.h"
#include "python/src/functions.h"
#include "python/src/handle.h"
#include "python/src/pyutil.h"

namespace kovadb::py {
namespace {

// Builds a docstring by joining string literals, so both arguments must be literals. CPython turns
// the part before "--" into the function's text signature, but only if it starts with the
// function's own name, so name has to equal the ml_name of the same table entry.
#define KOVA_BENCH_DOC(name, summary)                                                              \
  name "(dim, n_vectors, n_iterations)\n--\n\n" summary                                            \
       "\n\nFills a flat vector storage with n_vectors random vectors of dimension dim and times " \
       "n_iterations passes of one distance call per vector. Returns the average nanoseconds "     \
       "per call. The interpreter lock is released while it runs."

// The calling-convention flags must match the four parameters of open_database (self, args, nargs,
// kwnames), because KOVA_PY_FASTCALL casts the function type away and the compiler can no longer
// check it. The defaults in the signature text are only shown to users; open_body applies the real
// ones, such as 128 for dimensions=0.
PyMethodDef kOpen = {
    "open", KOVA_PY_FASTCALL(open_database), METH_FASTCALL | METH_KEYWORDS,
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "rescore=None, oversample=None, metric=None, config=None)\n--\n\n"
    "Open or create a vector database.\n\n"
    "path: a file-system path, or \":memory:\" for a database that lives in memory only. A "
    "persistent database keeps its data in path + \".kova\" and its log in path + \".wal\".\n"
    "dimensions: vector dimension (0 means 128).\n"
    "m: HNSW neighbours per node, 4 to 64 (default 16).\n"
    "ef_construction: candidate list width while building, at least m (default 100).\n"
    "ef_search: default search width (default 100).\n"
    "quantization: True, 'sq8' or 'scalar' for 8-bit scalar quantisation (4x smaller).\n"
    "rescore: rescore quantised candidates exactly (default: on with quantization).\n"
    "oversample: candidate multiplier for rescoring, at least 1.0 (default 2.0 with "
    "quantization, else 1.0).\n"
    "metric: 'l2' (or 'euclidean'), 'cosine', 'dot' (or 'ip'); default l2.\n"
    "config: optional dict; {'hnsw': {'m': ..., 'ef_construction': ..., 'ef_search': ...}} "
    "fills parameters not given as arguments (persistent databases).\n\n"
    "Example:\n    db = kovadb.open(\":memory:\", dimensions=3)\n"};

// Entries are registered from top to bottom, so their order here is also their order in __all__.
// CPython keeps pointers to these records inside the function objects, which is why they have
// static storage.
PyMethodDef kFunctions[] = {
    {"_bench_sq8_via_storage", KOVA_PY_FASTCALL(bench_sq8_via_storage),
     METH_FASTCALL | METH_KEYWORDS,
     KOVA_BENCH_DOC("_bench_sq8_via_storage",
                    "Benchmark SQ8 distance via VectorStorage (to test enum matching overhead)")},
    {"_bench_sq8_decomposed", KOVA_PY_FASTCALL(bench_sq8_decomposed), METH_FASTCALL | METH_KEYWORDS,
     KOVA_BENCH_DOC("_bench_sq8_decomposed",
                    "Benchmark SQ8 L2 decomposed distance (the actual path used in search)")},
    {"_bench_sq8_via_closure", KOVA_PY_FASTCALL(bench_sq8_via_closure),
     METH_FASTCALL | METH_KEYWORDS,
     KOVA_BENCH_DOC("_bench_sq8_via_closure",
                    "Benchmark SQ8 distance through a closure (simulates HNSW search pattern)")},
    {"_bench_fp32_decomposed", KOVA_PY_FASTCALL(bench_fp32_decomposed),
     METH_FASTCALL | METH_KEYWORDS,
     KOVA_BENCH_DOC("_bench_fp32_decomposed",
                    "Benchmark FP32 L2 decomposed distance for comparison")},
};

// m_methods stays null because PyModule_Create would add such functions without listing them in
// __all__; module_body adds them through add_to_module, which does both.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "kovadb",  // m_name
    "",        // m_doc
    0,         // m_size: no per-module state
    nullptr,   // m_methods: added by the module body
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The id of the interpreter that first initialised the module, or -1 while there is none. Real
// interpreter ids start at 0, so -1 cannot clash with one. Once set, it is not cleared, even when
// that first initialisation fails later on.
std::atomic<int64_t> g_owner_interpreter{-1};
// Created once and kept for the life of the process (guarded by the interpreter lock).
PyObject* g_module = nullptr;

// Binds the module as the function's self argument. A failed PyCFunction_NewEx needs no check
// here: add_to_module takes the null and returns false with the exception still set.
bool add_function(PyObject* module, PyMethodDef* def) {
  return add_to_module(module, def->ml_name, PyCFunction_NewEx(def, module, nullptr));
}

// The module body: registrations in their fixed order; the first failure stops it.
bool module_body(PyObject* module) {
  if (!add_function(module, &kOpen)) return false;
  // The loop variable is a reference because the function object stores the address it is given;
  // the address of a per-iteration copy would dangle.
  for (PyMethodDef& def : kFunctions) {
    if (!add_function(module, &def)) return false;
  }
  if (!register_database_type(module)) return false;
  if (!register_id_iterator_type(module)) return false;
  // The panic exception type is made now so that later failures never need to create it.
  return panic_exception_type() != nullptr;
}

}  // namespace
}  // namespace kovadb::py

// The import system finds this function by its exact exported name, so it needs C linkage and
// default visibility even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kovadb() {
  using namespace kovadb::py;
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    // Returning null without an exception set would itself be an error, so one is supplied if the
    // failed call left none.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  int64_t expected = -1;
  // The first import swaps -1 for its own id. When the swap fails, expected receives the stored
  // owner: with owner 0, a repeat import from interpreter 0 sees expected == id and goes on, while
  // interpreter 1 sees 0 != 1 and gets the ImportError.
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kovadb does not yet support sub-interpreters: the module can be imported "
                    "only once per process, see "
                    "https://docs.python.org/3/c-api/init.html#sub-interpreter-support");
    return nullptr;
  }
  // A repeat initialisation in the owner interpreter hands out the same module object with a new
  // reference, so the types and functions are not registered twice.
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  // g_module is still null here, so after a failure the owner interpreter can import again and
  // build a new module from the start.
  if (!module_body(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);  // the kept reference
  g_module = module;
  return module;
}
