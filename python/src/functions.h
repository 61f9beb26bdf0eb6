// The module-level functions registered by the module initialiser.
#pragma once

#include "python/src/pyutil.h"

namespace kovadb::py {

// Distance micro-benchmarks: each returns the average nanoseconds of one timed distance call.
PyObject* bench_sq8_via_storage(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* bench_sq8_decomposed(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* bench_sq8_via_closure(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* bench_fp32_decomposed(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

}  // namespace kovadb::py
