// FastFieldsWriter: turns the fast-field values of each added document into recordings of the
// segment's ColumnarWriter and writes the ".fast" component at flush. One per segment writer,
// used by one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text_engine/columnar/columnar/writer.h"
#include "text_engine/common/date_time.h"
#include "text_engine/common/io.h"
#include "text_engine/common/json_path.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::fastfield {

// The column of a value is the field's name, or for a value inside a JSON object the field's
// name and the keys leading to it joined by 0x01 (with the field's expand-dots option, the
// dots of a key separate segments too). The value's kind decides what is recorded; JSON
// leaves are kept up to 20 levels below the field's value, and facets, bytes, IP addresses
// and pre-tokenized texts inside JSON objects are skipped.
class FastFieldsWriter {
 public:
  // Declares the column of every fast field of the schema. A fast-field tokenizer that is not
  // registered fails with InvalidArgument "Tokenizer \"{name}\" not found".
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
  void record_value(uint32_t doc, schema::document::FieldId field, const std::string& name,
                    schema::document::ReferenceValue& value);

  columnar::ColumnarWriter columnar_writer_;
  std::vector<std::optional<std::string>> fast_field_names_;
  std::vector<std::optional<tokenizer::TextAnalyzer>> per_field_tokenizer_;
  std::vector<common::DateTimePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  common::JsonPathWriter json_path_buffer_;
  uint32_t num_docs_ = 0;
};

}  // namespace brennox::fastfield
