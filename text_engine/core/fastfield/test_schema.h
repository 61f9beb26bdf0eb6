// The text schema of a database, for tests and benchmarks: "id" (raw tokenizer, basic
// postings, norms, stored) and "text" (default tokenizer, positions, norms).
#pragma once

#include "text_engine/testing/text_schema.h"

namespace brennox::fastfield::testing {

inline schema::Schema system_text_schema() {
  return ::brennox::testing::id_text_schema(/*text_stored=*/false);
}

}  // namespace brennox::fastfield::testing
