// The error values of the query engine and the fixed texts it reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_engine/core/error/error.h"

namespace brennox::query {

using error::BrennoxError;
using error::Result;

// InvalidArgument "Document #({}) does not match": an explanation asked for a document outside
// the result.
BrennoxError does_not_match(uint32_t doc);
// InvalidArgument: a document address whose segment ordinal names no segment of the searcher.
BrennoxError no_such_segment(uint32_t segment_ord, size_t num_segments);

}  // namespace brennox::query
