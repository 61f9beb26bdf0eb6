/*
 * Pins down how a schema numbers, finds, compares and serializes its fields. Small helpers build
 * schemas through the builder and pass them to the JSON writer or reader, and the tests then check
 * field positions, error kinds and exact message texts. The round-trip test writes a schema
 * holding each field type, reads it back and writes it again. Lookup and failure cases sit in
 * tables, and every check on them carries its input, so a failure shows which row broke.
 */
#include "text_engine/core/schema/schema.h"

#include <string>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace brennox::schema {
namespace {

using common::JsonWriter;

// Makes each name a text field with default options, numbered by its place in the list. The names
// must differ, because a repeated one breaks the builder's contract.
Schema schema_of(std::initializer_list<const char*> names) {
  SchemaBuilder builder;
  for (const char* name : names) builder.add_field(FieldEntry(name, FieldType::str({})));
  return std::move(builder).build();
}

std::string write_pretty(const Schema& schema) {
  JsonWriter w(JsonWriter::Style::kPretty);
  write_schema_json(w, schema);
  return w.take();
}

// Hands the schema reader to the generic JSON entry point, so a failure comes back as a JsonError
// whose message the tests compare word for word.
kovadb::Result<Schema, common::JsonError> read_schema(std::string_view text) {
  return common::read_json<Schema>(text, read_schema_json);
}

TEST(SchemaTest, BuilderNumbersFieldsAndLooksThemUpExactly) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_field(FieldEntry("id", FieldType::str({}))), Field(0));
  EXPECT_EQ(builder.add_field(FieldEntry("text", FieldType::u64({}))), Field(1));
  const Schema schema = std::move(builder).build();
  const Schema copy = schema;  // shares the content

  EXPECT_EQ(copy.get_field("text").value(), Field(1));
  // Compares addresses, not contents: a copy that merely held equal entries would fail here.
  EXPECT_EQ(&copy.get_field_entry(Field(1)), &schema.get_field_entry(Field(1)));
  EXPECT_EQ(schema.get_field_entry(Field(1)).field_type().kind(), FieldTypeKind::kU64);
  ASSERT_EQ(schema.fields().size(), 2u);
  EXPECT_EQ(schema.fields()[0].name(), "id");
  EXPECT_EQ(Field(7).debug_string(), "Field(7)");

  // Differs from the stored name in case only; the error must carry the name as it was asked for.
  auto missing = schema.get_field("Text");
  ASSERT_FALSE(missing.has_value());
  ASSERT_EQ(missing.error().kind(), error::ErrorKind::kFieldNotFound);
  EXPECT_EQ(*missing.error().get_if<error::ErrorKind::kFieldNotFound>(), "Text");

  SchemaBuilder twice;
  twice.add_field(FieldEntry("a", FieldType::str({})));
  try {
    // The second entry has another type, which shows that the name alone decides the clash.
    twice.add_field(FieldEntry("a", FieldType::u64({})));
    FAIL() << "a repeated name must break the builder's contract";
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Field already exists in schema a");
  }
}

TEST(SchemaTest, FindFieldTriesWholeNameThenDotsFromLastToFirst) {
  // Holding both "a" and "a.b" makes the search order visible: "a.b.c" could also resolve to field
  // 0 with the path "b.c". The second schema has no "a" to fall back on.
  const Schema abc = schema_of({"a", "a.b", "c"});
  const Schema dotted = schema_of({"a.b"});
  struct Case {
    const Schema* schema;
    const char* reference;
    std::optional<std::pair<uint32_t, std::string_view>> expected;
  };
  const Case cases[] = {
      {&abc, "a.b.c", {{1, "c"}}},  // the longest prefix first
      {&abc, "a.x.y", {{0, "x.y"}}},
      {&abc, "a.b", {{1, ""}}},  // the whole name
      {&abc, "a.", {{0, ""}}},
      {&abc, "c", {{2, ""}}},
      {&abc, "z.a", std::nullopt},
      {&abc, "A.b", std::nullopt},
      {&abc, R"(a\.x)", std::nullopt},        // an escaped dot is no split point
      {&abc, R"(c.x\.y)", {{2, R"(x\.y)"}}},  // the rest keeps its escapes
      {&abc, "c.d\\", {{2, "d\\"}}},          // a lone trailing backslash
      {&dotted, R"(a\.b.c)", {{0, "c"}}},     // reached through the unescaped prefix
      {&dotted, "a.b.c", {{0, "c"}}},
      {&dotted, "a.c", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = c.schema->find_field(c.reference);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.reference;
    // Both sides agree at this point, so an empty result means that none was expected and there is
    // no pair to compare.
    if (!found) continue;
    EXPECT_EQ(found->first.field_id(), c.expected->first) << c.reference;
    EXPECT_EQ(found->second, c.expected->second) << c.reference;
  }
}

// Every type with options that differ from the defaults.
Schema all_types_schema() {
  // The order matters: the round-trip test expects the last entry, the tenth, at Field(9).
  SchemaBuilder b;
  b.add_field(FieldEntry(
      "title",
      FieldType::str({TextFieldIndexing{IndexRecordOption::kWithFreqs, false, TokenizerName("en")},
                      true, FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw")),
                      true})));
  b.add_field(FieldEntry("count", FieldType::u64({true, false, true, true, true})));
  b.add_field(FieldEntry("delta", FieldType::i64({false, false, true, false, false})));
  b.add_field(FieldEntry("score", FieldType::f64({true, true, false, true, true})));
  b.add_field(FieldEntry("flag", FieldType::boolean({true, true, true, true, false})));
  b.add_field(FieldEntry("when", FieldType::date({true, false, true, true,
                                                  common::DateTimePrecision::kMicroseconds})));
  b.add_field(FieldEntry("path", FieldType::facet({true})));
  b.add_field(FieldEntry("blob", FieldType::bytes({true, false, true, true})));
  // The dot is legal in a name, and the quote forces the JSON writer to escape it and the reader
  // to undo that.
  b.add_field(FieldEntry(
      "doc.with\"quote",
      FieldType::json_object({true,
                              TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true,
                                                TokenizerName("default")},
                              FastFieldTextOptions::is_enabled_flag(true), true})));
  b.add_field(FieldEntry("", FieldType::ip_addr({true, true, false, true})));
  return std::move(b).build();
}

TEST(SchemaTest, JsonWriteReadWriteIsStable) {
  const Schema schema = all_types_schema();
  const std::string text = write_pretty(schema);
  auto read = read_schema(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Equal schemas show that no option was lost; the equal text below also fixes the order and
  // layout of the output.
  EXPECT_EQ(*read, schema);
  EXPECT_EQ(write_pretty(*read), text);
  // The empty string is an ordinary name and must survive the trip as a lookup key.
  EXPECT_EQ(read->get_field("").value(), Field(9));

  // The fields of the pretty text: member order and the indentation of nested options.
  EXPECT_NE(text.find("  {\n    \"name\": \"count\",\n    \"type\": \"u64\",\n"
                      "    \"options\": {\n      \"indexed\": true,\n"),
            std::string::npos)
      << text;
}

TEST(SchemaTest, JsonReading) {
  // The options may precede the type; the type may be given by its position.
  auto schema = read_schema(R"([{"options": {"indexed": true, "stored": false}, "type": 1,
                                 "name": "n", "other": null}])");
  ASSERT_TRUE(schema.has_value()) << schema.error().display();
  // The text gives only two of the five flags, so the reader fills in the rest, and it skips the
  // unknown member "other". Type 1 is u64 because positions count from 0, with text first.
  EXPECT_EQ(schema->get_field_entry(Field(0)).field_type(),
            FieldType::u64({true, true, false, false, false}));
  EXPECT_EQ(read_schema(" [] ").value().num_fields(), 0u);

  struct Case {
    const char* text;
    const char* message;
  };
  // Text accepts empty options while u64 insists on "indexed". With ten types, 10 is the first
  // position out of range. A member repeated inside one object and a name repeated across two
  // entries are different failures with different messages.
  const Case cases[] = {
      {R"({"name": "a"})", "invalid type: map, expected struct Schema"},
      {R"([{"name": "a", "type": "text"}])", "missing field `options`"},
      {R"([{"type": "text", "options": {}}])", "missing field `name`"},
      {R"([{"name": "a", "type": "string", "options": {}}])",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr`"},
      {R"([{"name": "a", "type": 10, "options": {}}])",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"([{"name": "a", "type": null, "options": {}}])",
       "invalid type: null, expected variant identifier"},
      {R"([{"name": "a", "name": "b", "type": "text", "options": {}}])", "duplicate field `name`"},
      {R"([{"name": "a", "type": "u64", "options": {}}])", "missing field `indexed`"},
      {R"([1])", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([{"name": "a", "type": "text", "options": {}},
           {"name": "a", "type": "u64", "options": {"indexed": true, "stored": true}}])",
       "Field already exists in schema a"},
  };
  for (const Case& c : cases) {
    auto result = read_schema(c.text);
    // Stops the test if the text is accepted, since the next line reads an error that exists only
    // on failure.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace brennox::schema
