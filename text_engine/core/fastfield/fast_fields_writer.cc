#include "text_engine/core/fastfield/fast_fields_writer.h"

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::fastfield {

error::Result<FastFieldsWriter> FastFieldsWriter::for_schema(
    const schema::Schema& schema, const tokenizer::TokenizerManager&) {
  FastFieldsWriter w;
  w.fast_field_names_.resize(schema.num_fields());
  for (const schema::FieldEntry& entry : schema.fields()) {
    if (entry.is_fast()) {
      return kovadb::unexpected(error::BrennoxError::invalid_argument(
          "Fast field " + common::debug_str(entry.name()) +
          " cannot be written: column recording is not supported yet"));
    }
  }
  return w;
}

error::Result<void> FastFieldsWriter::add_document(const schema::document::CompactDoc& doc) {
  for (auto [field, value] : doc) KOVA_TRY(add_doc_value(num_docs_, field, value));
  ++num_docs_;
  return {};
}

error::Result<void> FastFieldsWriter::add_doc_value(
    uint32_t, schema::document::FieldId field, const schema::document::CompactDocValue&) {
  KOVA_CHECK(field < fast_field_names_.size(), "field outside the schema");
  // No field has a name until columns can be recorded (for_schema refuses fast fields).
  return {};
}

common::IoResult<void> FastFieldsWriter::serialize(common::ByteSink& output) && {
  return columnar_writer_.serialize(num_docs_, output);
}

}  // namespace brennox::fastfield
