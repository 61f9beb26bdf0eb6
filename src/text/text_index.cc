#include "src/text/text_index.h"

#include "text_engine/core/error/error.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/schema.h"

namespace kovadb::text {

namespace bschema = brennox::schema;

CoreError to_core_error(const brennox::error::BrennoxError& error) {
  return CoreError::wrapping(error, error.display());
}

bschema::Schema TextIndex::create_schema() {
  bschema::SchemaBuilder builder;

  bschema::TextOptions id;
  id.indexing = bschema::TextFieldIndexing{bschema::IndexRecordOption::kBasic, true,
                                           bschema::TokenizerName("raw")};
  id.stored = true;
  builder.add_field(bschema::FieldEntry("id", bschema::FieldType::str(id)));

  bschema::TextOptions text;
  text.indexing = bschema::TextFieldIndexing{bschema::IndexRecordOption::kWithFreqsAndPositions,
                                             true, bschema::TokenizerName("default")};
  builder.add_field(bschema::FieldEntry("text", bschema::FieldType::str(text)));

  return std::move(builder).build();
}

}  // namespace kovadb::text
