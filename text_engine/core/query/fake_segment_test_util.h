// Helpers of the query tests: alive sets, readers and searchers over small fixture segments,
// and statistics that fail every call.
#pragma once

#include <cstdint>
#include <vector>

#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/query/enable_scoring.h"

namespace brennox::query::testing {

using index::testing::alive_set;
using index::testing::reader_of_size;
using index::testing::searcher_of;

// Statistics that fail every call, and count the calls.
class FailingStats final : public Bm25StatisticsProvider {
 public:
  Result<uint64_t> total_num_tokens(schema::Field) const override { return fail(); }
  Result<uint64_t> total_num_docs() const override { return fail(); }
  Result<uint64_t> doc_freq(const schema::Term&) const override { return fail(); }
  mutable int calls = 0;

 private:
  Result<uint64_t> fail() const {
    ++calls;
    return kovadb::unexpected(BrennoxError::system_error("no statistics"));
  }
};

}  // namespace brennox::query::testing
