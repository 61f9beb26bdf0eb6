// Parsing of filter dictionaries into the store's MetadataFilter tree.
#pragma once

#include <optional>

#include "python/src/pyutil.h"
#include "src/vector/store/filter.h"

namespace kovadb::py {

// Parses a filter dict (REQUIRES: PyDict_Check(filter)). On failure returns nothing with the
// Python exception set. Holds the interpreter lock throughout and touches no store.
std::optional<store::MetadataFilter> parse_filter(PyObject* filter);

}  // namespace kovadb::py
