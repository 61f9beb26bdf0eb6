/*
 * Checks how field type options pass between JSON text and FieldType, and what a FieldType answers
 * about itself. Two helpers wrap the reader and the writer, and tables of cases run through them:
 * accepted input is read and written back, refused input is matched on its error message. The
 * other two tests build their types in code, so they cover the derived answers and the debug text
 * without any JSON.
 */
#include "text_engine/core/schema/field_type.h"

#include <string>

#include <gtest/gtest.h>

#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace brennox::schema {
namespace {

using common::JsonReader;
using common::JsonWriter;
using K = FieldTypeKind;

// The kind has to be passed in because an options object carries no type tag: the same text can be
// valid for several kinds. The result holds either the type or the error whose message the refusal
// test compares.
kovadb::Result<FieldType, common::JsonError> read_options(K kind, std::string_view text) {
  return common::read_json<FieldType>(
      text, [kind](JsonReader& r, FieldType& t) { return read_field_type_options(r, kind, t); });
}

std::string write_options(const FieldType& type) {
  JsonWriter w;
  write_field_type_options(w, type);
  return w.take();
}

// The round trip normalises: the written text depends on the options alone, so it differs from the
// input wherever that omits members, orders them differently or uses the array form.
TEST(FieldTypeTest, OptionsReadAndWrittenBack) {
  struct Case {
    K kind;
    const char* input;
    const char* written;
  };
  // In the array form values go by position. For kBool, [true, null, true, false, false] sets
  // indexed, lets fieldnorms follow it (true), sets fast, and clears stored and coerce, so coerce
  // is not written. Enum members also take a zero-based number: record 2 is "position" and
  // precision 3 is "nanoseconds". The member called unknown is skipped without an error.
  const Case cases[] = {
      // Numeric fieldnorms follow "indexed" when absent or null; "coerce" only when set.
      {K::kU64, R"({"indexed": true, "stored": false})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})"},
      {K::kI64, R"({"indexed": false, "stored": true, "fieldnorms": null})",
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":true})"},
      {K::kF64, R"({"stored": true, "coerce": true, "indexed": true, "fieldnorms": false})",
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":true,"coerce":true})"},
      {K::kBool, R"([true, null, true, false, false])",
       R"({"indexed":true,"fieldnorms":true,"fast":true,"stored":false})"},
      // Text: nothing required; an empty indexing object takes every default.
      {K::kStr, "{}", R"({"indexing":null,"stored":false,"fast":false})"},
      {K::kStr, R"({"indexing": {}})",
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},)"
       R"("stored":false,"fast":false})"},
      {K::kStr, R"({"indexing": {"record": 2, "tokenizer": "raw"}, "coerce": true})",
       R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"raw"},)"
       R"("stored":false,"fast":false,"coerce":true})"},
      {K::kStr, R"({"fast": {"with_tokenizer": "raw"}, "coerce": false, "unknown": [1]})",
       R"({"indexing":null,"stored":false,"fast":{"with_tokenizer":"raw"}})"},
      {K::kStr, R"([["freq", false, "en_stem"], true, true, false])",
       R"({"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"en_stem"},)"
       R"("stored":true,"fast":true})"},
      // Date: precision defaults to seconds.
      {K::kDate, R"({"indexed": true, "fieldnorms": false, "stored": false})",
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":false,)"
       R"("precision":"seconds"})"},
      {K::kDate, R"({"indexed":false,"fieldnorms":true,"stored":true,"precision":3})",
       R"({"indexed":false,"fieldnorms":true,"fast":false,"stored":true,)"
       R"("precision":"nanoseconds"})"},
      {K::kFacet, R"({"stored": true})", R"({"stored":true})"},
      {K::kBytes, R"({"indexed": false, "fast": true, "stored": true})",
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":true})"},
      {K::kJsonObject, R"({"stored": true, "fast": false})",
       R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})"},
      {K::kJsonObject,
       R"({"fast": {"with_tokenizer": "lower"}, "stored": false, "indexing": null,)"
       R"( "expand_dots_enabled": true})",
       R"({"stored":false,"indexing":null,"fast":{"with_tokenizer":"lower"},)"
       R"("expand_dots_enabled":true})"},
      {K::kIpAddr, R"({"fieldnorms": true, "indexed": false, "stored": true, "fast": true})",
       R"({"fast":true,"stored":true,"indexed":false,"fieldnorms":true})"},
  };
  for (const Case& c : cases) {
    auto type = read_options(c.kind, c.input);
    // This has to end the test on failure, since the lines below dereference the result, which
    // holds no type after a failed read.
    ASSERT_TRUE(type.has_value()) << c.input << ": " << type.error().display();
    // The written text cannot reveal a wrong kind: u64 and i64 options with equal flags give the
    // same JSON.
    EXPECT_EQ(type->kind(), c.kind);
    EXPECT_EQ(write_options(*type), c.written) << c.input;
  }
}

TEST(FieldTypeTest, OptionsRefused) {
  struct Case {
    K kind;
    const char* input;
    const char* message;
  };
  // Required members differ by kind. Bytes given only indexed fail on fast, not on fieldnorms,
  // which may be absent there; a date given only indexed fails on fieldnorms itself. Enum numbers
  // stop below the count of names: record takes 0 to 2, so 3 is refused, and precision takes 0 to
  // 3, so 4 is. A date array of four values fails because five are expected.
  const Case cases[] = {
      {K::kBytes, R"({"indexed": true})", "missing field `fast`"},
      {K::kDate, R"({"indexed": true})", "missing field `fieldnorms`"},
      {K::kU64, R"({"stored": true})", "missing field `indexed`"},
      {K::kJsonObject, R"({"stored": true})", "missing field `fast`"},
      {K::kIpAddr, R"({"fast": true, "stored": true, "indexed": true})",
       "missing field `fieldnorms`"},
      {K::kFacet, "{}", "missing field `stored`"},
      {K::kStr, R"({"fast": "raw"})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {K::kStr, R"({"fast": {"tokenizer": "raw"}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {K::kStr, R"({"indexing": {"record": "positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {K::kStr, R"({"indexing": {"record": 3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {K::kStr, R"({"indexing": {"record": true}})",
       "invalid type: boolean `true`, expected variant identifier"},
      {K::kStr, R"({"indexing": "basic"})",
       "invalid type: string \"basic\", expected struct TextFieldIndexing"},
      {K::kStr, R"({"stored": 1})", "invalid type: integer `1`, expected a boolean"},
      {K::kStr, R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {K::kStr, "null", "invalid type: null, expected struct TextOptions"},
      {K::kU64, "1", "invalid type: integer `1`, expected struct NumericOptionsDeser"},
      {K::kBytes, "true", "invalid type: boolean `true`, expected struct BytesOptionsDeser"},
      {K::kDate, R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {K::kDate, "[true, true, false, true]",
       "invalid length 4, expected struct DateOptions with 5 elements"},
      {K::kJsonObject, "\"x\"", "invalid type: string \"x\", expected struct JsonObjectOptions"},
      {K::kIpAddr, "[]", "invalid length 0, expected struct IpAddrOptions with 4 elements"},
      {K::kFacet, "3", "invalid type: integer `3`, expected struct FacetOptions"},
      {K::kDate, "\"d\"", "invalid type: string \"d\", expected struct DateOptions"},
  };
  for (const Case& c : cases) {
    auto type = read_options(c.kind, c.input);
    // A result that holds a type has no error to read, so the test stops here before the message
    // is compared.
    ASSERT_FALSE(type.has_value()) << c.input;
    EXPECT_EQ(type.error().message, c.message) << c.input;
  }
}

TEST(FieldTypeTest, IndexedFastAndFieldnormsPerType) {
  // Differs from the default indexing in both record and fieldnorms, so its row shows that the
  // answers come from these options and not from fixed values.
  TextFieldIndexing no_norms;
  no_norms.fieldnorms = false;
  no_norms.record = IndexRecordOption::kWithFreqs;
  struct Case {
    FieldType type;
    // The expected record, declared after these three answers, is empty in just those rows where
    // indexed is false.
    bool indexed, fast, fieldnorms;
    std::optional<IndexRecordOption> record;
  };
  const auto basic = IndexRecordOption::kBasic;
  // Options are filled by position, and the order differs between structs: fieldnorms is the last
  // flag of ip_addr but the second of bytes. The i64 row sets fieldnorms and fast without indexed,
  // so it reports fast only. A facet with its one option off is still indexed and fast.
  const Case cases[] = {
      {FieldType::str({}), false, false, false, std::nullopt},
      {FieldType::str({TextFieldIndexing{}, false, {}, false}), true, false, true, basic},
      {FieldType::str({no_norms, false,
                       FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw")), false}),
       true, true, false, IndexRecordOption::kWithFreqs},
      {FieldType::u64({true, true, false, false, false}), true, false, true, basic},
      {FieldType::i64({false, true, true, false, false}), false, true, false, std::nullopt},
      {FieldType::date({true, false, false, false}), true, false, false, basic},
      {FieldType::facet({false}), true, true, false, basic},
      // Bytes and ip addresses keep norms by their flag alone.
      {FieldType::bytes({false, true, false, false}), false, false, true, std::nullopt},
      {FieldType::ip_addr({false, false, false, true}), false, false, true, std::nullopt},
      {FieldType::json_object(
           {false, TextFieldIndexing{}, FastFieldTextOptions::is_enabled_flag(true), false}),
       true, true, false, basic},
  };
  for (const Case& c : cases) {
    // Rows carry no name, so the debug text of the type identifies the one that failed.
    EXPECT_EQ(c.type.is_indexed(), c.indexed) << c.type.debug_string();
    EXPECT_EQ(c.type.is_fast(), c.fast) << c.type.debug_string();
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms) << c.type.debug_string();
    EXPECT_EQ(c.type.index_record_option(), c.record) << c.type.debug_string();
  }
}

TEST(FieldTypeTest, DebugText) {
  TextOptions text{
      TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, TokenizerName("raw")},
      true, FastFieldTextOptions{}, false};
  // Unlike the JSON form, the debug text prints coerce even when it is false.
  EXPECT_EQ(FieldType::str(text).debug_string(),
            "Str(TextOptions { indexing: Some(TextFieldIndexing { record: "
            "WithFreqsAndPositions, fieldnorms: true, tokenizer: TokenizerName(\"raw\") }), "
            "stored: true, fast: IsEnabled(false), coerce: false })");
  EXPECT_EQ(FieldType::date({true, true, false, false, common::DateTimePrecision::kMilliseconds})
                .debug_string(),
            "Date(DateOptions { indexed: true, fieldnorms: true, fast: false, stored: false, "
            "precision: Milliseconds })");
  EXPECT_EQ(FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("lower")).debug_string(),
            "EnabledWithTokenizer { with_tokenizer: TokenizerName(\"lower\") }");
}

}  // namespace
}  // namespace brennox::schema
