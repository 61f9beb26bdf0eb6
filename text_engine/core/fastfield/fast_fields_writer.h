// FastFieldsWriter: turns the fast-field values of each added document into recordings of the
// segment's ColumnarWriter and writes the ".fast" component at flush. One per segment writer,
// used by one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/columnar/columnar/writer.h"
#include "text_engine/common/io.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::fastfield {

class FastFieldsWriter {
 public:
  // Column recording is not part of this build yet: a schema with a fast field is refused
  // with InvalidArgument rather than written without its columns.
  static error::Result<FastFieldsWriter> for_schema(const schema::Schema& schema,
                                                    const tokenizer::TokenizerManager& tokenizers);

  // Offers each (field, value) of the document with doc id num_docs(), then counts it.
  error::Result<void> add_document(const schema::document::CompactDoc& doc);
  // REQUIRES: field within the schema. A value of a field that is not fast costs one lookup.
  error::Result<void> add_doc_value(uint32_t doc, schema::document::FieldId field,
                                    const schema::document::CompactDocValue& value);

  uint32_t num_docs() const { return num_docs_; }
  uint64_t mem_usage() const { return columnar_writer_.memory_usage(); }
  // Writes the column store with num_docs() rows.
  common::IoResult<void> serialize(common::ByteSink& output) &&;

 private:
  columnar::ColumnarWriter columnar_writer_;
  std::vector<std::optional<std::string>> fast_field_names_;
  uint32_t num_docs_ = 0;
};

}  // namespace brennox::fastfield
