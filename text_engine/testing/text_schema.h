// The text schema of a database's text index, for tests and benchmarks: "id" (raw tokenizer,
// basic postings, norms, stored) and "text" (default tokenizer, positions, norms; stored when
// asked).
#pragma once

#include <cstdint>
#include <utility>

#include "text_engine/core/schema/schema.h"

namespace brennox::testing {

inline constexpr uint32_t kIdField = 0;
inline constexpr uint32_t kTextField = 1;

// A builder holding the two fields, for tests that add more.
inline schema::SchemaBuilder id_text_schema_builder(bool text_stored) {
  schema::SchemaBuilder b;
  schema::TextOptions id;
  id.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true,
                                          schema::TokenizerName("raw")};
  id.stored = true;
  b.add_field(schema::FieldEntry("id", schema::FieldType::str(id)));
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true,
                                            schema::TokenizerName("default")};
  text.stored = text_stored;
  b.add_field(schema::FieldEntry("text", schema::FieldType::str(text)));
  return b;
}

inline schema::Schema id_text_schema(bool text_stored) {
  return std::move(id_text_schema_builder(text_stored)).build();
}

// The schema a database's text index is created with: the text is not stored.
inline schema::Schema system_text_schema() { return id_text_schema(/*text_stored=*/false); }

}  // namespace brennox::testing
