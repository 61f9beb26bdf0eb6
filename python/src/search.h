// Query conversions and result dictionaries shared by the search methods.
#pragma once

#include <optional>
#include <vector>

#include "python/src/pyutil.h"
#include "python/src/result_dicts.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::py {

// A query: a 1-D float32 array (copied in one block; a strided one is refused), or any
// sequence of numbers. Failure: ValueError with the exception set.
std::optional<std::vector<float>> extract_query_vector(PyObject* obj);
// A batch of queries: a 2-D float32 array (C or Fortran order), or a sequence of sequences.
std::optional<std::vector<std::vector<float>>> extract_query_batch(PyObject* obj);
// One dict {"id", "distance", "metadata"} per hit, in order, prepared with the interpreter lock
// released.
PreparedResults prepare_results(const store::SearchResults& results);
// The list of those dicts. REQUIRES: the interpreter lock is held.
PyRef results_to_py(const PreparedResults& results);

}  // namespace kovadb::py
