// The text schema of a database, for tests and benchmarks: "id" (raw tokenizer, basic
// postings, norms, stored) and "text" (default tokenizer, positions, norms).
#pragma once

#include "text_engine/core/schema/schema.h"

namespace brennox::fastfield::testing {

inline schema::Schema system_text_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions id;
  id.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true,
                                          schema::TokenizerName("raw")};
  id.stored = true;
  b.add_field(schema::FieldEntry("id", schema::FieldType::str(id)));
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true,
                                            schema::TokenizerName("default")};
  b.add_field(schema::FieldEntry("text", schema::FieldType::str(text)));
  return std::move(b).build();
}

}  // namespace brennox::fastfield::testing
