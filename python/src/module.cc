// The module initialiser: single-phase initialisation, one owner interpreter, registration of
// the module's functions and classes in a fixed order.
#include <atomic>
#include <cstdint>

#include "python/src/functions.h"
#include "python/src/pyutil.h"

namespace kovadb::py {
namespace {

#define KOVA_BENCH_DOC(name, summary) \
  name "(dim, n_vectors, n_iterations)\n--\n\n" summary                                        \
       "\n\nFills a flat vector storage with n_vectors random vectors of dimension dim and times " \
       "n_iterations passes of one distance call per vector. Returns the average nanoseconds "    \
       "per call. The interpreter lock is released while it runs."

// FASTCALL-with-keywords functions are stored in PyMethodDef's generic slot.
#define KOVA_PY_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kFunctions[] = {
    {"_bench_sq8_via_storage", KOVA_PY_FASTCALL(bench_sq8_via_storage),
     METH_FASTCALL | METH_KEYWORDS,
     KOVA_BENCH_DOC("_bench_sq8_via_storage",
                    "Benchmark SQ8 distance via VectorStorage (to test enum matching overhead)")},
    {"_bench_sq8_decomposed", KOVA_PY_FASTCALL(bench_sq8_decomposed),
     METH_FASTCALL | METH_KEYWORDS,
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

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "kovadb",  // m_name
    "",        // m_doc
    0,         // m_size: no per-module state
    nullptr,   // m_methods: added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_owner_interpreter{-1};
// Created once and kept for the life of the process (guarded by the interpreter lock).
PyObject* g_module = nullptr;

bool add_function(PyObject* module, PyMethodDef* def) {
  return add_to_module(module, def->ml_name, PyCFunction_NewEx(def, module, nullptr));
}

// The module body: registrations in their fixed order; the first failure stops it.
bool module_body(PyObject* module) {
  for (PyMethodDef& def : kFunctions) {
    if (!add_function(module, &def)) return false;
  }
  // The panic exception type is made now so that later failures never need to create it.
  return panic_exception_type() != nullptr;
}

}  // namespace
}  // namespace kovadb::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kovadb() {
  using namespace kovadb::py;
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kovadb does not yet support sub-interpreters: the module can be imported "
                    "only once per process, see "
                    "https://docs.python.org/3/c-api/init.html#sub-interpreter-support");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  if (!module_body(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);  // the kept reference
  g_module = module;
  return module;
}
