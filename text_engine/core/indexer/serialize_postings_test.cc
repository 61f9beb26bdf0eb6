/*
 * Checks the order and content of serialized postings by writing them to memory and reading them
 * back. A test fills an indexing context by calling the postings writers directly; write() then
 * runs serialize_postings over it and closes the files, and Written::field() reads one field back
 * as a map from term bytes to postings. The data goes in against the expected order, JSON field
 * first and path z before a, so output left in insertion order would be noticed.
 */
#include "text_engine/core/indexer/serialize_postings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/json_path.h"
#include "text_engine/core/core/json_utils.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/inverted_index_test_util.h"
#include "text_engine/core/schema/document/value.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::indexer {
namespace {

using postings::testing::DocPostings;
using postings::testing::FieldPostings;
using schema::IndexRecordOption;

// Gives the 8 bytes of v with the highest first, as a number term holds them: 7 becomes seven zero
// bytes and 0x07. In this form byte order equals numeric order.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

// Field 0: u64 (indexed), field 1: text with positions, field 2: JSON with positions.
schema::Schema test_schema() {
  schema::SchemaBuilder b;
  b.add_field(
      schema::FieldEntry("n", schema::FieldType::u64(schema::NumericOptions{.indexed = true})));
  schema::TextOptions t;
  t.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, {}};
  b.add_field(schema::FieldEntry("t", schema::FieldType::str(t)));
  schema::JsonObjectOptions j;
  j.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, {}};
  b.add_field(schema::FieldEntry("j", schema::FieldType::json_object(j)));
  return std::move(b).build();
}

struct Written {
  directory::RamDirectory dir;
  FieldPostings field(uint32_t f, IndexRecordOption option) {
    return postings::testing::read_field_postings(dir.open_read("t").value(),
                                                  dir.open_read("p").value(),
                                                  dir.open_read("q").value(), f, option);
  }
};

// Returns void because the ASSERT macros require it, and delivers its result through out. A failed
// assertion leaves only this function; the calling test carries on.
void write(Written& out, const schema::Schema& schema, const postings::IndexingContext& ctx,
           PerFieldPostingsWriter& writers) {
  // An empty field-norm file: no field has norms here.
  auto fieldnorm_file = directory::CompositeWrite(out.dir.open_write("n").value());
  // Has to be closed before it is opened for reading below. The readers then find no norms for a
  // field, so serialize_postings hands the serializer a null source.
  ASSERT_TRUE(fieldnorm_file.close());
  auto readers = fieldnorm::FieldNormReaders::open(out.dir.open_read("n").value()).value();
  postings::InvertedIndexSerializer ser(directory::CompositeWrite(out.dir.open_write("t").value()),
                                        directory::CompositeWrite(out.dir.open_write("p").value()),
                                        directory::CompositeWrite(out.dir.open_write("q").value()),
                                        schema);
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, readers, ser));
  // serialize_postings closes only the serializer of each field; finishing the whole index is left
  // to its caller.
  ASSERT_TRUE(ser.close());
}

TEST(SerializePostingsTest, TermsInFieldPathAndByteOrder) {
  const schema::Schema schema = test_schema();
  PerFieldPostingsWriter writers = postings_writers_for_schema(schema);
  postings::IndexingContext ctx(1024);
  postings::IndexingTerm term;
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
  // Document 0: JSON first, then text, then a number; the paths appear as z before a.
  term.set_field_and_type(schema::Field(2), schema::Type::kJson);
  common::JsonPathWriter path;
  core::json_utils::IndexingPositionsPerPath positions;
  // from_json orders keys; two values put path z before path a.
  const auto z = schema::document::OwnedValue::from_json(R"({"z": "late"})").value();
  const auto a = schema::document::OwnedValue::from_json(R"({"a": [5, "x y"]})").value();
  for (const auto* v : {&z, &a}) {
    // The path writer is shared by both values, so it is emptied to start each one from the root.
    path.clear();
    core::json_utils::index_json_value(0, *v, analyzer, term, path, *writers[2], ctx, positions);
  }
  term.set_field_and_type(schema::Field(1), schema::Type::kStr);
  // Shared by both texts, which makes positions run on: "ab a b" takes 0 to 2, one position is
  // left free, and the second "a" gets 4.
  postings::IndexingPosition pos;
  for (const char* text : {"ab a b", "a"}) {
    auto stream = analyzer.token_stream(text);
    writers[1]->index_text(0, *stream, term, ctx, pos);
  }
  term.set_field_and_type(schema::Field(0), schema::Type::kU64);
  term.append_u64_be(7);
  // Document 1, position 0. The number field keeps neither frequency nor positions, so this reads
  // back as {1, 0, {}}.
  writers[0]->subscribe(1, 0, term, ctx);

  Written out;
  write(out, schema, ctx, writers);

  FieldPostings numbers = out.field(0, IndexRecordOption::kBasic);
  EXPECT_EQ(numbers.size(), 1u);
  EXPECT_EQ(numbers[be64(7)].docs, (std::vector<DocPostings>{{1, 0, {}}}));

  // Text terms: a prefix sorts before its extensions; positions continue across the values.
  FieldPostings text = out.field(1, IndexRecordOption::kWithFreqsAndPositions);
  std::vector<std::string> keys;
  for (const auto& [k, v] : text) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(text["a"].docs, (std::vector<DocPostings>{{0, 2, {1, 4}}}));

  // JSON terms come path by path in path byte order: path, 0, type code, value.
  FieldPostings js = out.field(2, IndexRecordOption::kWithFreqsAndPositions);
  keys.clear();
  for (const auto& [k, v] : js) keys.push_back(k);
  const std::string five = be64(schema::i64_to_u64(5));
  // The explicit lengths keep the zero byte after the path inside the strings. Under path a the
  // number, with code i, sorts before the words, with code s; its key is 3 + 8 = 11 bytes long.
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("a\0i", 3) + five, std::string("a\0sx", 4),
                                            std::string("a\0sy", 4), std::string("z\0slate", 7)}));
  // The number is written without frequencies, its document counted in its TermInfo.
  EXPECT_EQ(js[std::string("a\0i", 3) + five].doc_freq, 1u);
  EXPECT_EQ(js[std::string("a\0sy", 4)].docs, (std::vector<DocPostings>{{0, 1, {1}}}));
  // The tokens are "late", "x", "y" and the number 5, which counts as one.
  EXPECT_EQ(writers[2]->total_num_tokens(), 4u);
}

TEST(SerializePostingsTest, FieldsWithoutTermsGetNoSections) {
  const schema::Schema schema = test_schema();
  PerFieldPostingsWriter writers = postings_writers_for_schema(schema);
  postings::IndexingContext ctx(1024);
  Written out;
  write(out, schema, ctx, writers);
  // The term file is still written and opens normally; it has no section because the loop over the
  // runs had nothing to visit.
  auto terms = directory::CompositeFile::open(out.dir.open_read("t").value()).value();
  EXPECT_EQ(terms.num_sections(), 0u);
}

}  // namespace
}  // namespace brennox::indexer
