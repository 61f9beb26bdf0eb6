#include <gtest/gtest.h>

#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/core/fastfield/test_schema.h"

namespace brennox::fastfield {
namespace {

using schema::FieldEntry;
using schema::FieldType;

std::vector<uint8_t> flush(uint32_t num_docs) {
  tokenizer::TokenizerManager tokenizers;
  auto writer = FastFieldsWriter::for_schema(testing::system_text_schema(), tokenizers);
  EXPECT_TRUE(writer);
  for (uint32_t d = 0; d < num_docs; ++d) {
    schema::document::CompactDoc doc;
    EXPECT_TRUE(doc.add_text(0, "rec" + std::to_string(d)));
    EXPECT_TRUE(doc.add_text(1, "some words here"));
    EXPECT_TRUE(writer->add_document(doc));
  }
  EXPECT_EQ(writer->num_docs(), num_docs);
  common::VecSink sink;
  EXPECT_TRUE(std::move(*writer).serialize(sink));
  return sink.take();
}

TEST(FastFieldsWriter, SystemSchemaWritesTheEmptyStore) {
  std::vector<uint8_t> three = flush(3);
  ASSERT_EQ(three.size(), 52u);
  EXPECT_EQ(std::vector<uint8_t>(three.end() - 12, three.end()),
            (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 2, 0x71, 0x77, 0x42}));
  std::vector<uint8_t> many = flush(1000);
  EXPECT_EQ(std::vector<uint8_t>(many.end() - 12, many.end()),
            (std::vector<uint8_t>{0xE8, 3, 0, 0, 2, 0, 0, 0, 2, 0x71, 0x77, 0x42}));

  auto readers =
      FastFieldReaders::open(common::FileSlice::from(three), testing::system_text_schema());
  ASSERT_TRUE(readers);
  EXPECT_EQ(readers->columnar().num_rows(), 3u);
  auto text = readers->dynamic_column_handle("text", columnar::ColumnType::kStr);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(),
            "An invalid argument was passed: 'Field \"text\" is not configured as fast field'");
  auto unknown = readers->resolve_field("nosuch");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto path_on_plain = readers->resolve_field("id.x");
  ASSERT_TRUE(path_on_plain);
  EXPECT_FALSE(path_on_plain->has_value());
}

TEST(FastFieldsWriter, RefusesFastFieldsUntilColumnsCanBeRecorded) {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry("count", FieldType::u64(fast)));
  tokenizer::TokenizerManager tokenizers;
  auto w = FastFieldsWriter::for_schema(std::move(b).build(), tokenizers);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), error::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace brennox::fastfield
