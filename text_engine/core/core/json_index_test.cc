// Walking JSON values into terms, and typing query texts as JSON terms.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/common/json_path.h"
#include "text_engine/core/core/json_utils.h"
#include "text_engine/core/postings/indexing_context.h"
#include "text_engine/core/postings/postings_writer.h"
#include "text_engine/core/schema/document/value.h"
#include "text_engine/core/schema/facet.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::core::json_utils {
namespace {

using schema::document::OwnedValue;

// Most significant byte first, so be32(1) is 00 00 00 01. The braces build the string from four
// separate chars, which keeps zero bytes that a C string would end at.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The high half comes first: be64(1) is seven zero bytes and then 01.
std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// Indexes the JSON texts as values of field 1 of document 0 and lists the recorded terms as
// "path|type|value bytes" (paths with segments joined by '.').
struct Indexed {
  // In byte order, because index_json sorts them; expected lists must be written in that order
  // too.
  std::vector<std::string> terms;
  uint64_t total_num_tokens = 0;
};

// All texts share one writer, context and positions map, as several values of the same document
// would. Each text must be valid JSON, since the parse result is unwrapped unchecked.
Indexed index_json(const std::vector<std::string>& jsons, bool expand_dots = false) {
  postings::JsonPostingsWriter<postings::TfAndPositionRecorder> writer;
  postings::IndexingContext ctx(1024);
  postings::IndexingTerm term;
  term.set_field_and_type(schema::Field(1), schema::Type::kJson);
  common::JsonPathWriter path(expand_dots);
  IndexingPositionsPerPath positions;
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
  std::vector<OwnedValue> values;
  for (const std::string& j : jsons) values.push_back(OwnedValue::from_json(j).value());
  for (const OwnedValue& v : values) {
    // The path is reused, so it has to start again from the root for each value.
    path.clear();
    index_json_value(0, v, analyzer, term, path, writer, ctx, positions);
  }
  // Keys carry the unordered id of a path. ranks turns that id into an index into paths, hence the
  // double lookup paths[ranks[id]] below.
  const auto paths = ctx.path_to_unordered_id.ordered_id_to_path();
  const auto ranks = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  Indexed out;
  ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr) {
    std::string k(key.begin(), key.end());
    // Key layout: bytes 0 to 3 are the field, byte 4 the code j, bytes 5 to 8 the path id, byte 9
    // the type code, and the value starts at byte 10.
    EXPECT_EQ(k.substr(0, 5), be32(1) + "j");
    // The id is big-endian. Widening to uint32_t before the shift keeps a high first byte from
    // being shifted into the sign bit of an int.
    const uint32_t id =
        (uint32_t{key[5]} << 24) | (uint32_t{key[6]} << 16) | (uint32_t{key[7]} << 8) | key[8];
    std::string p(paths[ranks[id]]);
    // Byte 1 separates segments. After this replacement a nested a then b and a literal key "a.b"
    // look alike, so a test that must tell them apart has to read the paths directly.
    for (char& c : p) c = c == '\x01' ? '.' : c;
    out.terms.push_back(p + "|" + k.substr(9, 1) + "|" + k.substr(10));
  });
  // Makes the comparison independent of the order in which the term index visits its keys.
  std::sort(out.terms.begin(), out.terms.end());
  out.total_num_tokens = writer.total_num_tokens();
  return out;
}

TEST(IndexJsonValueTest, LeavesBecomeTypedTermsUnderTheirPath) {
  const uint64_t one = schema::i64_to_u64(1);
  EXPECT_EQ(index_json({R"({"a": {"b": 1}})"}).terms,
            (std::vector<std::string>{"a.b|i|" + be64(one)}));
  // With expand-dots, the key a.b is the path a then b.
  EXPECT_EQ(index_json({R"({"a.b": 1})"}, true).terms,
            (std::vector<std::string>{"a.b|i|" + be64(one)}));
  // A number and a text under one path.
  Indexed mixed = index_json({R"({"a": [1, "x"]})"});
  // An array adds no segment to the path, so both elements sit under "a"; the i term sorts before
  // the s term.
  EXPECT_EQ(mixed.terms, (std::vector<std::string>{"a|i|" + be64(one), "a|s|x"}));
  // The number counts as one token and the word as another.
  EXPECT_EQ(mixed.total_num_tokens, 2u);
  // Above the i64 range a u64 keeps its type.
  EXPECT_EQ(index_json({R"({"n": 9223372036854775808})"}).terms,
            (std::vector<std::string>{"n|u|" + be64(uint64_t{1} << 63)}));
  // This is INT64_MAX, the largest value still typed i; the case above is one higher, 2^63, and is
  // typed u.
  EXPECT_EQ(index_json({R"({"n": 9223372036854775807})"}).terms,
            (std::vector<std::string>{"n|i|" + be64(schema::i64_to_u64(INT64_MAX))}));
  // The null leaves no term. The boolean is stored as a full eight-byte 1 under its own type code.
  EXPECT_EQ(index_json({R"({"f": -1.5, "t": true, "z": null})"}).terms,
            (std::vector<std::string>{"f|f|" + be64(schema::f64_to_u64(-1.5)), "t|o|" + be64(1)}));
  // A date with a fraction of a second is truncated to the second.
  EXPECT_EQ(index_json({R"({"d": "1970-01-01T00:00:01.75Z"})"}).terms,
            (std::vector<std::string>{"d|d|" + be64(schema::i64_to_u64(1'000'000'000))}));
  // A key with a 0 byte is skipped with its subtree.
  EXPECT_EQ(index_json({R"({"a\u0000b": {"c": 1}, "k": 2})"}).terms,
            (std::vector<std::string>{"k|i|" + be64(schema::i64_to_u64(2))}));
}

// The state a segment writer keeps for the JSON field 0 of one document.
template <typename Recorder>
struct JsonWalkState {
  JsonWalkState() { term.set_field_and_type(schema::Field(0), schema::Type::kJson); }
  // Only the path is reset. The positions map carries over, so successive calls act as further
  // values of the same document.
  void index(const OwnedValue& v) {
    path.clear();
    index_json_value(0, v, analyzer, term, path, writer, ctx, positions);
  }
  postings::JsonPostingsWriter<Recorder> writer;
  postings::IndexingContext ctx{1024};
  postings::IndexingTerm term;
  common::JsonPathWriter path;
  IndexingPositionsPerPath positions;
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
};

TEST(IndexJsonValueTest, UnsupportedLeavesAreSkipped) {
  JsonWalkState<postings::DocIdRecorder> st;
  OwnedValue::Object object;
  object.emplace_back("f", OwnedValue(schema::Facet::from_text("/a").value()));
  object.emplace_back("b", OwnedValue(std::vector<uint8_t>{1, 2}));
  object.emplace_back("p", OwnedValue(schema::document::IpAddrOctets{}));
  object.emplace_back("t", OwnedValue(tokenizer::PreTokenizedString{"x", {}}));
  // The one supported leaf, which shows that the walk goes on past the skipped ones before it.
  object.emplace_back("n", OwnedValue(uint64_t{3}));
  st.index(OwnedValue(std::move(object)));
  EXPECT_EQ(st.ctx.term_index.len(), 1u);
  // A skipped leaf does not register its path either.
  EXPECT_EQ(st.ctx.path_to_unordered_id.ordered_id_to_path(), (std::vector<std::string_view>{"n"}));
}

TEST(IndexJsonValueTest, ExpandDotsOffKeepsTheDotInsideTheKey) {
  JsonWalkState<postings::DocIdRecorder> st;
  st.index(OwnedValue::from_json(R"({"a.b": 1, "a": {"b": 2}})").value());
  // The nested path comes first although its key is second in the input, because byte 1 sorts
  // before '.'. The literal is split after \x01 since the hex escape would otherwise take in the b
  // as another digit.
  EXPECT_EQ(st.ctx.path_to_unordered_id.ordered_id_to_path(),
            (std::vector<std::string_view>{"a\x01"
                                           "b",
                                           "a.b"}));
}

TEST(IndexJsonValueTest, PositionsOfAPathContinueAcrossValues) {
  JsonWalkState<postings::TfAndPositionRecorder> st;
  st.index(OwnedValue::from_json(R"({"t": "a b", "u": "q"})").value());
  st.index(OwnedValue::from_json(R"({"t": "c"})").value());
  // Ids are looked up by path, so the test does not depend on how they are assigned.
  const uint32_t t = *st.ctx.path_to_unordered_id.get("t");
  const uint32_t u = *st.ctx.path_to_unordered_id.get("u");
  EXPECT_EQ(st.positions[t].num_tokens, 3u);
  // The end position is 5 for 3 tokens, so positions are not a plain count of tokens.
  EXPECT_EQ(st.positions[t].end_position, 5u);
  EXPECT_EQ(st.positions[u].num_tokens, 1u);
  // No bytes of the last token "c" remain, which leaves the term ready for reuse: 4 bytes of id
  // plus 1 of type code.
  EXPECT_EQ(st.term.len_value_bytes(), 5u);  // path id and type code
}

TEST(ConvertToFastValueTest, QueryTextsByType) {
  const schema::Term path = schema::Term::from_field_json_path(schema::Field(2), "a", false);
  auto typed = [&](std::string_view text, bool truncate = false) -> std::string {
    auto t = convert_to_fast_value_and_append_to_json_term(path, text, truncate);
    if (!t) return "none";
    // These bytes hold the path text itself, not an id as in the indexed keys. For the one-letter
    // path "a" the type code is at offset 2 and the value starts at 3; a longer path would shift
    // both.
    const std::string_view v = t->serialized_value_bytes();
    return std::string(v.substr(2, 1)) + "|" + std::string(v.substr(3));
  };
  const int64_t date_nanos = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z
  EXPECT_EQ(typed("123"), "i|" + be64(schema::i64_to_u64(123)));
  EXPECT_EQ(typed("-7"), "i|" + be64(schema::i64_to_u64(-7)));
  // A leading plus is accepted and gives the same term as a bare 7.
  EXPECT_EQ(typed("+7"), "i|" + be64(schema::i64_to_u64(7)));
  // Too large for i64, so the text is typed u.
  EXPECT_EQ(typed("18446744073709551615"), "u|" + be64(UINT64_MAX));
  EXPECT_EQ(typed("1.5"), "f|" + be64(schema::f64_to_u64(1.5)));
  // The exponent form is typed f even though its value is a whole number.
  EXPECT_EQ(typed("1e3"), "f|" + be64(schema::f64_to_u64(1000.0)));
  EXPECT_EQ(typed("inf"), "f|" + be64(schema::f64_to_u64(INFINITY)));
  EXPECT_EQ(typed("true"), "o|" + be64(1));
  EXPECT_EQ(typed("false"), "o|" + be64(0));
  EXPECT_EQ(typed("True"), "none");
  EXPECT_EQ(typed(""), "none");
  // The whole text has to parse; a valid leading number is not enough.
  EXPECT_EQ(typed("1 2"), "none");
  EXPECT_EQ(typed("+-1"), "none");
  EXPECT_EQ(typed("2024-01-01T00:00:00Z"), "d|" + be64(schema::i64_to_u64(date_nanos)));
  // With truncation the .9 is dropped and the bytes equal those of the whole second above.
  // Indexing truncates dates in the same way, so such a term can match an indexed one; without
  // truncation 900,000,000 ns stay in the value.
  EXPECT_EQ(typed("2024-01-01T00:00:00.9Z", true), "d|" + be64(schema::i64_to_u64(date_nanos)));
  EXPECT_EQ(typed("2024-01-01T00:00:00.9Z", false),
            "d|" + be64(schema::i64_to_u64(date_nanos + 900'000'000)));
  // Beyond the range of 64-bit nanoseconds a date-time is not a date (nor anything else).
  EXPECT_EQ(typed("9999-01-01T00:00:00Z"), "none");
}

TEST(ConvertToFastValueTest, TermOfAnotherShapeIsABrokenInvariant) {
  EXPECT_THROW(convert_to_fast_value_and_append_to_json_term(
                   schema::Term::from_field_u64(schema::Field(0), 1), "1", false),
               kovadb::AssertionFailure);
  // The type is right here, but a byte already follows the path, which breaks the precondition
  // that the term holds a path and no value.
  schema::Term with_value = schema::Term::from_field_json_path(schema::Field(0), "a", false);
  with_value.append_bytes("x");
  try {
    (void)convert_to_fast_value_and_append_to_json_term(with_value, "1", false);
    // Reached only when nothing was thrown. FAIL() records the failure and returns, so the handler
    // below does not see it.
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    // The message is checked too, so that a different broken assertion does not pass for this one.
    EXPECT_NE(std::string(e.what()).find("JSON value bytes should be empty"), std::string::npos);
  }
}

}  // namespace
}  // namespace brennox::core::json_utils
