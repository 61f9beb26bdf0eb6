#include "src/text/text_index.h"

#include <gtest/gtest.h>

#include <string>

#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/schema/schema.h"

namespace kovadb::text {
namespace {

// The schema array of a database's text index as meta.json holds it, at the file's nesting
// depth (under the key "schema" of the top-level object).
constexpr const char* kSchemaJson = R"([
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ])";

// The whole meta.json of a new, empty text index.
std::string new_index_meta_json() {
  return std::string(R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": )") +
         kSchemaJson + ",\n  \"opstamp\": 0\n}\n";
}

TEST(TextSchemaTest, MetaFileOfTheSchemaIsTheFixedText) {
  brennox::index::IndexMeta meta;
  meta.schema = TextIndex::create_schema();
  EXPECT_EQ(brennox::index::meta_file_contents(meta), new_index_meta_json());

  const brennox::schema::Schema schema = TextIndex::create_schema();
  ASSERT_EQ(schema.num_fields(), 2u);
  EXPECT_EQ(schema.get_field("id").value().field_id(), 0u);
  EXPECT_EQ(schema.get_field("text").value().field_id(), 1u);
}

TEST(TextErrorTest, CoreErrorKeepsTheEngineErrorAndItsText) {
  const auto engine = brennox::error::BrennoxError::invalid_argument(
      "The memory arena in bytes per thread needs to be at least 15000000.");
  const CoreError core = to_core_error(engine);
  EXPECT_EQ(core.message(),
            "An invalid argument was passed: 'The memory arena in bytes per thread needs to be "
            "at least 15000000.'");
  const auto* source = core.source<brennox::error::BrennoxError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->kind(), brennox::error::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace kovadb::text
