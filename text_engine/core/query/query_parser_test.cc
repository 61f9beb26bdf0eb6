/*
 * Checks query parsing from the query string down to the finished query tree, and the value
 * parsers beneath it. Most tests build a schema, make a QueryParser over it and hand a table of
 * cases to expect_cases, which compares the fmt() text of the parsed query with that of a query
 * built by hand, or with an "error: " message. The expected trees name fields by number, so they
 * depend on the order in which the schema builders add fields. The last two tests go below that
 * level: one steps through the logical tree before it becomes a query, the other calls the number,
 * base64 and IP parsers directly.
 */
#include "text_engine/core/query/query_parser.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/expansion_queries.h"
#include "text_engine/core/query/phrase_prefix_query.h"
#include "text_engine/core/query/phrase_query.h"
#include "text_engine/core/query/query_value_parsers.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/schema/document/value.h"
#include "text_engine/query_grammar/grammar.h"

namespace brennox::query {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::Term;
using schema::Type;
using QP = std::unique_ptr<Query>;

// The tokenizer is recorded by name only. A name that no tokenizer answers to, such as
// "nosuchtok", still builds a schema, and the failure shows up when a query on that field is
// parsed.
schema::TextOptions text_options(const char* tokenizer, IndexRecordOption record) {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, schema::TokenizerName(tokenizer)};
  return o;
}

// The text adapter's schema: "id" (raw, basic, stored) and "text" (default, positions).
schema::Schema system_schema() {
  // Field numbers follow the order of the add_field calls: "id" becomes 0 and "text" becomes 1.
  // The default field Field(1) and the numbers passed to term_q rely on this, so a new field
  // belongs at the end.
  schema::SchemaBuilder b;
  schema::TextOptions id = text_options("raw", IndexRecordOption::kBasic);
  id.stored = true;
  b.add_field(FieldEntry("id", FieldType::str(id)));
  b.add_field(FieldEntry(
      "text", FieldType::str(text_options("default", IndexRecordOption::kWithFreqsAndPositions))));
  return std::move(b).build();
}

// The parser of the text adapter: default field "text", conjunction off.
QueryParser adapter_parser() {
  schema::Schema s = system_schema();
  return QueryParser::for_index(s, {Field(1)}, tokenizer::TokenizerManager());
}

// Takes the bytes as they stand, with no tokenizer run. Expected terms must therefore be written
// as the field's tokenizer leaves them: "big" for the query word Big on "text", but "R-17.x"
// unchanged on the raw field "id".
Term text_term(uint32_t field, std::string_view text) {
  return Term::with_bytes_and_field_and_payload(Type::kStr, Field(field), text);
}

// Uses kWithFreqs for every field, also for those indexed with kBasic such as "id", so one helper
// serves all expected term queries.
QP term_q(Term t) {
  return std::make_unique<TermQuery>(std::move(t), IndexRecordOption::kWithFreqs);
}
QP term_q(uint32_t field, std::string_view text) { return term_q(text_term(field, text)); }
QP bool_q(std::vector<std::pair<Occur, QP>> clauses) {
  return std::make_unique<BooleanQuery>(std::move(clauses));
}
// The clauses hold unique_ptrs, which cannot be copied out of an initializer list, so they arrive
// as a parameter pack and are moved in one by one. The comma fold runs left to right, which keeps
// the clause order the tests compare.
template <typename... C>
std::vector<std::pair<Occur, QP>> clauses(C... c) {
  std::vector<std::pair<Occur, QP>> out;
  (out.push_back(std::move(c)), ...);
  return out;
}
std::pair<Occur, QP> should(QP q) { return {Occur::kShould, std::move(q)}; }
std::pair<Occur, QP> must(QP q) { return {Occur::kMust, std::move(q)}; }
std::pair<Occur, QP> must_not(QP q) { return {Occur::kMustNot, std::move(q)}; }
// Each word comes with its explicit token position, so {0, "big"}, {1, "data"} means two adjacent
// words. The default slop of 0 stands for a phrase written without a "~n" suffix.
QP phrase_q(uint32_t field, std::vector<std::pair<uint64_t, std::string_view>> words,
            uint32_t slop = 0) {
  std::vector<TermPair> terms;
  for (auto [pos, w] : words) terms.emplace_back(pos, text_term(field, w));
  return std::make_unique<PhraseQuery>(
      PhraseQuery::new_with_offset_and_slop(std::move(terms), slop));
}

// The debug text of the parsed query, or "error: " and the error's message.
std::string parse(const QueryParser& parser, std::string_view query) {
  // Success and failure are folded into one string so that a single table can mix both. The
  // "error: " prefix keeps a message from being taken for a query's debug text.
  auto q = parser.parse_query(query);
  if (!q) return "error: " + q.error().display();
  return (*q)->fmt();
}
// Adds the same prefix as parse(), so expected errors in the tables can be written as the bare
// message.
std::string error(std::string_view message) { return "error: " + std::string(message); }

// Both sides are owned strings because some queries are built at run time, such as "a^" followed
// by 5000 sevens.
struct Case {
  std::string query;
  std::string expected;
};

// Uses EXPECT and not ASSERT, so one failing case does not hide those after it. The query is added
// to the failure output because the compared texts alone do not tell which input produced them.
void expect_cases(const QueryParser& parser, const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(parse(parser, c.query), c.expected) << "query «" << c.query << "»";
}

// One case for each query form over the two-field schema. "Big data" has no operator, so it
// becomes two should clauses, and the default tokenizer lowers Big to big. Range bounds and set
// members pass through the tokenizer as well, so ">=B" expects b. A set keeps the order written:
// IN [b a] expects b before a. Parentheses around a single term leave no trace in the result.
TEST(QueryParser, AdapterShapes) {
  const QueryParser parser = adapter_parser();
  expect_cases(
      parser,
      {
          {"Big data", bool_q(clauses(should(term_q(1, "big")), should(term_q(1, "data"))))->fmt()},
          {"+big -data",
           bool_q(clauses(must(term_q(1, "big")), must_not(term_q(1, "data"))))->fmt()},
          {"'big data'", phrase_q(1, {{0, "big"}, {1, "data"}})->fmt()},
          {"\"big data\"~2", phrase_q(1, {{0, "big"}, {1, "data"}}, 2)->fmt()},
          {"big^2", BoostQuery(term_q(1, "big"), 2.0f).fmt()},
          {"(a AND b) OR c",
           bool_q(clauses(should(bool_q(clauses(must(term_q(1, "a")), must(term_q(1, "b"))))),
                          should(term_q(1, "c"))))
               ->fmt()},
          {"*", AllQuery().fmt()},
          {"big", term_q(1, "big")->fmt()},
          {"(big)", term_q(1, "big")->fmt()},
          {"id:r17", term_q(0, "r17")->fmt()},
          {"id:R-17.x", term_q(0, "R-17.x")->fmt()},
          {"text:[b TO d]", RangeQuery({common::Bound<Term>::included(text_term(1, "b")),
                                        common::Bound<Term>::included(text_term(1, "d"))})
                                .fmt()},
          {"text:{b TO *]", RangeQuery({common::Bound<Term>::excluded(text_term(1, "b")),
                                        common::Bound<Term>::unbounded()})
                                .fmt()},
          {"text:>=B", RangeQuery({common::Bound<Term>::included(text_term(1, "b")),
                                   common::Bound<Term>::unbounded()})
                           .fmt()},
          {"text:IN [b a]", TermSetQuery({text_term(1, "b"), text_term(1, "a")}).fmt()},
          {"id:IN [r1 r2]", TermSetQuery({text_term(0, "r1"), text_term(0, "r2")}).fmt()},
          {"'big data'*",
           PhrasePrefixQuery::new_with_offset({{0, text_term(1, "big")}, {1, text_term(1, "data")}})
               .fmt()},
      });
}

TEST(QueryParser, ConjunctionByDefault) {
  QueryParser parser = adapter_parser();
  // Changes only how terms without an operator are joined: "a b" turns into two must clauses,
  // while an explicit OR still gives should clauses.
  parser.set_conjunction_by_default();
  expect_cases(
      parser,
      {
          {"a b", bool_q(clauses(must(term_q(1, "a")), must(term_q(1, "b"))))->fmt()},
          {"a OR b", bool_q(clauses(should(term_q(1, "a")), should(term_q(1, "b"))))->fmt()},
      });
}

// Covers what happens between the parsed tree and the final query: empty parts are dropped, nested
// groups are flattened where the meaning allows it, and boosts are applied or left out. In "+(+a
// +b) c" the inner musts move up beside c, but in "c -(a b)" the excluded group stays nested,
// since it must be negated as a whole.
TEST(QueryParser, OccursBoostsAndSimplification) {
  const QueryParser parser = adapter_parser();
  // Expected when a query holds an exclusion and nothing that selects documents. A query with no
  // terms at all is a different case: it parses to EmptyQuery without an error.
  const std::string only_excluding = error("Invalid query: Only excluding terms given");
  // The boost cases turn on float precision. Near 1 a 32-bit float steps by about 1.2e-7, so
  // 1.00000001 rounds to exactly 1 and the boost disappears like "^1". Thirty-eight nines round to
  // 1e38, which still fits, while thirty-nine nines are close to 1e39, above the float maximum of
  // about 3.4e38. With an unknown field and an oversized factor together, the field error is the
  // one reported.
  expect_cases(
      parser,
      {
          {"-a", only_excluding},
          {"NOT a", only_excluding},
          {"-(a b)", only_excluding},
          // "!!!" gives no token: the empty clause next to a MustNot counts as excluding.
          {"!!! -b", only_excluding},
          {"!!!", EmptyQuery().fmt()},
          {"", EmptyQuery().fmt()},
          {"   ", EmptyQuery().fmt()},
          // Only dropped words: nothing is excluded, so no error.
          {"!!! ;;;", EmptyQuery().fmt()},
          {"(!!! ;;;) -(...)", EmptyQuery().fmt()},
          {"-a b", bool_q(clauses(must_not(term_q(1, "a")), should(term_q(1, "b"))))->fmt()},
          {"-a *",
           bool_q(clauses(must_not(term_q(1, "a")), should(std::make_unique<AllQuery>())))->fmt()},
          {"-a (b)", bool_q(clauses(must_not(term_q(1, "a")), should(term_q(1, "b"))))->fmt()},
          {"a^1", term_q(1, "a")->fmt()},
          {"a^1.00000001", term_q(1, "a")->fmt()},
          {"a^1.5", BoostQuery(term_q(1, "a"), 1.5f).fmt()},
          // A factor the grammar reads as infinity, or one beyond the f32 range, is refused.
          {"a^" + std::string(5000, '7'),
           error("Expected a float value: 'ParseFloatError { kind: Invalid }'")},
          {"(a b)^" + std::string(39, '9') + " c",
           error("Expected a float value: 'ParseFloatError { kind: Invalid }'")},
          {"nosuch:a^" + std::string(400, '9'), error("Field does not exist: 'nosuch'")},
          {"a^" + std::string(38, '9'), BoostQuery(term_q(1, "a"), 1e38f).fmt()},
          {"a AND NOT b", bool_q(clauses(must(term_q(1, "a")), must_not(term_q(1, "b"))))->fmt()},
          {"(a b) c",
           bool_q(clauses(should(term_q(1, "a")), should(term_q(1, "b")), should(term_q(1, "c"))))
               ->fmt()},
          {"+(+a +b) c",
           bool_q(clauses(must(term_q(1, "a")), must(term_q(1, "b")), should(term_q(1, "c"))))
               ->fmt()},
          {"c -(a b)", bool_q(clauses(should(term_q(1, "c")),
                                      must_not(bool_q(clauses(should(term_q(1, "a")),
                                                              should(term_q(1, "b")))))))
                           ->fmt()},
          // A boost keeps its inside as it is, the empty one included.
          {"(a b)^2",
           BoostQuery(bool_q(clauses(should(term_q(1, "a")), should(term_q(1, "b")))), 2.0f).fmt()},
          {"!!!^2 a", bool_q(clauses(should(std::make_unique<BoostQuery>(
                                         std::make_unique<EmptyQuery>(), 2.0f)),
                                     should(term_q(1, "a"))))
                          ->fmt()},
      });
}

// Each case pins the exact message, since the text is what callers pass on to users.
TEST(QueryParser, AdapterErrors) {
  const QueryParser parser = adapter_parser();
  // A range bound or set member on "text" must give exactly one token. "b-c" gives two and "!!"
  // gives none, and both get the same message, which ends with the list of tokens found. A phrase
  // prefix needs at least two tokens: the raw tokenizer keeps "a b" as one, so it fails on "id"
  // even with two words. A range open at both ends is no error and yields EmptyQuery.
  expect_cases(
      parser,
      {
          {"nosuch:a", error("Field does not exist: 'nosuch'")},
          {"text.sub:a", error("Field does not exist: 'text.sub'")},
          {"id:'a b'*", error("The phrase '\"a b\"' does not produce at least two terms using the "
                              "tokenizer '\"raw\"'")},
          {"'big'*", error("The phrase '\"big\"' does not produce at least two terms using the "
                           "tokenizer '\"default\"'")},
          {"id:'a'", term_q(0, "a")->fmt()},
          {"[b TO d]", error("Unsupported query: Range query need to target a specific field.")},
          {"nosuch:[b TO d]", error("Field does not exist: 'nosuch'")},
          {"text:[* TO *]", EmptyQuery().fmt()},
          {"text:[b-c TO d]",
           error("Unsupported query: Range query boundary cannot have multiple tokens: \"b-c\" "
                 "[[Term(field=1, type=Str, \"b\"), Term(field=1, type=Str, \"c\")]].")},
          {"text:[!! TO d]", error("Unsupported query: Range query boundary cannot have multiple "
                                   "tokens: \"!!\" [[]].")},
          {"IN [a b]", error("Unsupported query: Set query need to target a specific field.")},
          {"text:IN [a 'b c']",
           error("Unsupported query: Range query boundary cannot have multiple tokens: \"b c\" "
                 "[[Term(field=1, type=Str, \"b\"), Term(field=1, type=Str, \"c\")]].")},
          {"text:*", error("Unsupported query: Exists query is not supported.")},
          {"text:(*)", error("Unsupported query: Exists query is not supported.")},
          // The first error met wins.
          {"nosuch:a [b TO c]", error("Field does not exist: 'nosuch'")},
          {"[b TO c] nosuch:a",
           error("Unsupported query: Range query need to target a specific field.")},
          {"-nosuch:a", error("Field does not exist: 'nosuch'")},
          // Syntax errors carry the query unchanged, blanks included.
          {"  (a ", error("Syntax Error:   (a ")},
          {"a) ", error("Syntax Error: a) ")},
      });
}

// Every field type, with odd options.
schema::Schema typed_schema() {
  // The tests address these fields by number, so the order of the add_field calls is part of the
  // contract. The fields without a number beside them are title 1, tag 2 and odd 12.
  schema::SchemaBuilder b;
  schema::NumericOptions indexed;
  indexed.indexed = true;
  b.add_field(FieldEntry("text", FieldType::str(text_options(
                                     "default", IndexRecordOption::kWithFreqsAndPositions))));  // 0
  // Frequencies without positions: single words work on this field, but a phrase of two tokens is
  // refused.
  b.add_field(
      FieldEntry("title", FieldType::str(text_options("default", IndexRecordOption::kWithFreqs))));
  // The raw tokenizer keeps the whole text as one token, so the quoted "b c" becomes a single term
  // here and not a phrase.
  b.add_field(FieldEntry("tag", FieldType::str(text_options("raw", IndexRecordOption::kBasic))));
  b.add_field(FieldEntry("price", FieldType::u64(indexed)));     // 3
  b.add_field(FieldEntry("delta", FieldType::i64(indexed)));     // 4
  b.add_field(FieldEntry("ratio", FieldType::f64(indexed)));     // 5
  b.add_field(FieldEntry("flag", FieldType::boolean(indexed)));  // 6
  schema::DateOptions date;
  date.indexed = true;
  b.add_field(FieldEntry("when", FieldType::date(date)));  // 7
  b.add_field(FieldEntry("cat", FieldType::facet({})));    // 8
  schema::BytesOptions bytes;
  bytes.indexed = true;
  b.add_field(FieldEntry("blob", FieldType::bytes(bytes)));  // 9
  schema::IpAddrOptions ip;
  ip.indexed = true;
  b.add_field(FieldEntry("addr", FieldType::ip_addr(ip)));  // 10
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true,
                                            schema::TokenizerName("default")};
  b.add_field(FieldEntry("attrs", FieldType::json_object(json)));  // 11
  // Its tokenizer name is unknown to the manager, which is what triggers the tokenizer_unknown
  // error.
  b.add_field(
      FieldEntry("odd", FieldType::str(text_options("nosuchtok", IndexRecordOption::kBasic))));
  b.add_field(FieldEntry("stored", FieldType::u64({})));  // 13: neither indexed nor fast
  // Fast but not indexed: a range query on this field is accepted, while a plain term query is
  // refused as not indexed. Together with "stored", which refuses both, it shows that the two
  // query kinds check different options.
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry("fastnum", FieldType::u64(fast)));  // 14
  return std::move(b).build();
}

// Each field type reads the query text by its own rules, so the same kind of leaf ends in a
// differently encoded term or in an error of that type.
TEST(QueryParser, TypedLeaves) {
  const schema::Schema s = typed_schema();
  const QueryParser parser = QueryParser::for_index(s, {Field(0)}, tokenizer::TokenizerManager());
  const std::string invalid_digit =
      error("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
  // The half second matters because the two date cases build their terms differently: the term
  // query expects from_field_date_for_search, the range bound expects from_field_date.
  const auto date = schema::document::parse_rfc3339("2024-05-06T07:08:09.5Z").value();
  schema::Ipv6Addr v4;
  v4.octets = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  schema::Ipv6Addr v6;
  v6.octets = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // In the base64 cases "aGk=" and the unpadded "aGk" both decode to "hi". The k stands for 36,
  // binary 100100, whose last two bits are unused and must be zero. The l in "aGl=" is 37, binary
  // 100101, so it is refused at offset 2 with byte 108. A length of 5 leaves one lone symbol,
  // which cannot fill a byte. The first overflow case is the u64 maximum plus one. A path on a
  // non-JSON field gives a different error in a range than in a term.
  expect_cases(
      parser,
      {
          {"price:5", term_q(Term::from_field_u64(Field(3), 5))->fmt()},
          {"price:+5", term_q(Term::from_field_u64(Field(3), 5))->fmt()},
          {"price:abc", invalid_digit},
          {"price:\"-5\"", invalid_digit},
          {"price:+", invalid_digit},
          {"price:\"\"", error("Expected a valid integer: 'ParseIntError { kind: Empty }'")},
          {"price:18446744073709551616",
           error("Expected a valid integer: 'ParseIntError { kind: PosOverflow }'")},
          {"delta:\"-5\"", term_q(Term::from_field_i64(Field(4), -5))->fmt()},
          {"delta:\"-\"", invalid_digit},
          {"delta:\"-9223372036854775809\"",
           error("Expected a valid integer: 'ParseIntError { kind: NegOverflow }'")},
          {"ratio:2.5", term_q(Term::from_field_f64(Field(5), 2.5))->fmt()},
          {"ratio:x", error("Expected a float value: 'ParseFloatError { kind: Invalid }'")},
          {"flag:true", term_q(Term::from_field_bool(Field(6), true))->fmt()},
          {"flag:True", error("Expected a bool value: 'ParseBoolError'")},
          {"when:\"2024-05-06T07:08:09.5Z\"",
           term_q(Term::from_field_date_for_search(Field(7), date))->fmt()},
          {"when:[2024-05-06T07:08:09.5Z TO *]",
           RangeQuery({common::Bound<Term>::included(Term::from_field_date(Field(7), date)),
                       common::Bound<Term>::unbounded()})
               .fmt()},
          {"when:yesterday", error("The date field has an invalid format")},
          {"cat:\"/a/b\"",
           term_q(Term::with_bytes_and_field_and_payload(
                      Type::kFacet, Field(8), schema::Facet::from_text("/a/b")->encoded_str()))
               ->fmt()},
          {"cat:ab", error("The facet field is malformed: Failed to parse the facet string: 'ab'")},
          {"blob:\"aGk=\"",
           term_q(Term::with_bytes_and_field_and_payload(Type::kBytes, Field(9), "hi"))->fmt()},
          {"blob:\"a$k=\"", error("Expected base64: 'InvalidByte(1, 36)'")},
          {"blob:\"aGk\"",
           term_q(Term::with_bytes_and_field_and_payload(Type::kBytes, Field(9), "hi"))->fmt()},
          {"blob:\"aGl=\"", error("Expected base64: 'InvalidLastSymbol(2, 108)'")},
          {"blob:\"aGkhY\"", error("Expected base64: 'InvalidLength(5)'")},
          {"blob:\"aGk==\"", error("Expected base64: 'InvalidPadding'")},
          {"addr:\"10.0.0.1\"", term_q(Term::from_field_ip_addr(Field(10), v4))->fmt()},
          {"addr:\"2001:db8::1\"", term_q(Term::from_field_ip_addr(Field(10), v6))->fmt()},
          {"addr:\"10.0.0.256\"", error("The ip field is malformed: invalid IP address syntax")},
          {"title:'a b'", error("The field 'title' does not have positions indexed")},
          {"title:'a'", term_q(1, "a")->fmt()},
          {"tag:\"b c\"", term_q(2, "b c")->fmt()},
          {"tag:IN [a b]", TermSetQuery({text_term(2, "a"), text_term(2, "b")}).fmt()},
          {"odd:a", error("The tokenizer '\"nosuchtok\"' for the field '\"odd\"' is unknown")},
          {"stored:5", error("The field 'stored' is not declared as indexed")},
          {"stored:[1 TO 5]", error("The field 'stored' is not declared as indexed")},
          {"fastnum:5", error("The field 'fastnum' is not declared as indexed")},
          {"fastnum:[1 TO 5]",
           RangeQuery({common::Bound<Term>::included(Term::from_field_u64(Field(14), 1)),
                       common::Bound<Term>::included(Term::from_field_u64(Field(14), 5))})
               .fmt()},
          {"price:[x TO 5]",
           error("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'")},
          {"price:[* TO *]", EmptyQuery().fmt()},
          {"price.x:[1 TO 5]",
           error("Unsupported query: Json path is not supported for field \"price\"")},
          {"price.x:5", error("Field does not exist: 'price.x'")},
          {"price:IN [1 x 3]",
           error("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'")},
          {"title.sub:a", error("Field does not exist: 'title.sub'")},
      });
}

TEST(QueryParser, JsonFields) {
  const schema::Schema s = typed_schema();
  // With the JSON field among the defaults, an unknown field name is no longer an error here:
  // "nosuch:a" searches the path "nosuch" inside "attrs".
  const QueryParser parser =
      QueryParser::for_index(s, {Field(0), Field(11)}, tokenizer::TokenizerManager());
  auto path = [](std::string_view p) { return Term::from_field_json_path(Field(11), p, false); };
  // A JSON text term is the path term, then the byte "s", then the token's bytes. Each call starts
  // from a fresh path term, because append_bytes changes the term in place.
  auto json_text = [&](std::string_view p, std::string_view text) {
    Term t = path(p);
    t.append_bytes("s");
    t.append_bytes(text);
    return t;
  };
  Term typed = path("n");
  // The explicit int64_t selects the encoding: a whole number such as 5 under a JSON path is
  // expected as a signed 64-bit value, and its type is written before the value.
  typed.append_type_and_fast_value(int64_t{5});
  // Term and range texts are treated differently. "attrs.color:Red" goes through the tokenizer and
  // expects red, while the range bound Dark-Red is kept whole, with its capitals and hyphen. The
  // bound 5 uses only the typed reading, whereas the term 5 searches the typed and the text
  // reading side by side.
  expect_cases(
      parser,
      {
          // A name the schema does not know searches that path of the JSON default field.
          {"nosuch:a", term_q(json_text("nosuch", "a"))->fmt()},
          {"attrs.color:Red", term_q(json_text("color", "red"))->fmt()},
          // A typed reading comes first, then the text token.
          {"attrs.n:5",
           bool_q(clauses(should(term_q(typed)), should(term_q(json_text("n", "5")))))->fmt()},
          {"attrs.c:\"dark red\"~3",
           std::make_unique<PhraseQuery>(
               PhraseQuery::new_with_offset_and_slop(
                   {{0, json_text("c", "dark")}, {1, json_text("c", "red")}}, 0))
               ->fmt()},
          {"attrs.n:[5 TO *]",
           RangeQuery({common::Bound<Term>::included(typed), common::Bound<Term>::unbounded()})
               .fmt()},
          {"attrs.c:[Dark-Red TO *]",
           RangeQuery({common::Bound<Term>::included(json_text("c", "Dark-Red")),
                       common::Bound<Term>::unbounded()})
               .fmt()},
      });
}

TEST(QueryParser, NoDefaultFieldAndFieldOptions) {
  const schema::Schema s = typed_schema();
  // An empty default list is accepted when the parser is made. Only a term that names no field
  // fails, so "text:a" still works.
  QueryParser none = QueryParser::for_index(s, {}, tokenizer::TokenizerManager());
  EXPECT_EQ(parse(none, "a"), error("No default field declared and no field specified in query"));
  EXPECT_EQ(parse(none, "text:a"), term_q(0, "a")->fmt());

  // Two default fields: a term only one can read still searches that one.
  QueryParser two = QueryParser::for_index(s, {Field(3), Field(0)}, tokenizer::TokenizerManager());
  // The u64 field "price" cannot read "a", and its error is dropped because "text" can. The result
  // is the bare term with no boolean query around it.
  EXPECT_EQ(parse(two, "a"), term_q(0, "a")->fmt());
  // Both fields can read "5", so it becomes two should clauses in the order of the default field
  // list: first the number, then the text token.
  EXPECT_EQ(parse(two, "5"), bool_q(clauses(should(term_q(Term::from_field_u64(Field(3), 5))),
                                            should(term_q(0, "5"))))
                                 ->fmt());
  // When neither can, the first target's error is the one reported.
  QueryParser both_fail =
      QueryParser::for_index(s, {Field(3), Field(1)}, tokenizer::TokenizerManager());
  // "price" fails because the phrase is no integer and "title" fails because it has no positions.
  // "price" stands first in the list, so its error is the one returned.
  EXPECT_EQ(parse(both_fail, "'a b'"),
            error("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"));

  QueryParser tuned = QueryParser::for_index(s, {Field(0)}, tokenizer::TokenizerManager());
  // Field settings apply when a term is built for that field, whether the field was named in the
  // query or taken from the defaults. A boost of 3 wraps the term in a BoostQuery, while a boost
  // of exactly 1 leaves it plain, as "^1" does in a query.
  tuned.set_field_boost(Field(0), 3.0f);
  tuned.set_field_boost(Field(2), 1.0f);
  tuned.set_field_fuzzy(Field(1), true, 2, false);
  EXPECT_EQ(parse(tuned, "a"), BoostQuery(term_q(0, "a"), 3.0f).fmt());
  EXPECT_EQ(parse(tuned, "tag:a"), term_q(2, "a")->fmt());
  // The constructor takes the settings in another order than set_field_fuzzy: the setter's leading
  // true comes last here, after the distance 2 and the false.
  EXPECT_EQ(parse(tuned, "title:a"), FuzzyTermQuery(text_term(1, "a"), 2, false, true).fmt());
}

// Walks the steps by hand, since the finished query no longer shows what the tree looked like
// before simplification.
TEST(QueryParser, LogicalStepsKeepTheirInvariants) {
  const QueryParser parser = adapter_parser();
  auto user = query_grammar::parse_user_input("a -(b c) (d (e))");
  ASSERT_TRUE(user);
  // The lenient step returns a tree together with a list of errors and does not stop at the first
  // one, so the list must be checked before the tree is relied on.
  auto [ast, errors] = parser.compute_logical_ast_with_occur_lenient(*user);
  EXPECT_TRUE(errors.empty());
  const std::string t = "Term(field=1, type=Str, ";
  // Must run before simplify(), which is called on the moved tree below. Here the group of d and e
  // is still nested, though the inner parentheses around e alone have already gone.
  EXPECT_EQ(ast.debug_string(), "(" + t + "\"a\") -(" + t + "\"b\") " + t + "\"c\")) (" + t +
                                    "\"d\") " + t + "\"e\")))");
  // The should group of d and e is merged into its should parent, so "a -(b c) (d e)" becomes "a
  // -(b c) d e". The group under the minus stays: lifting b and c out would lose the negation.
  EXPECT_EQ(std::move(ast).simplify().debug_string(),
            "(" + t + "\"a\") -(" + t + "\"b\") " + t + "\"c\")) " + t + "\"d\") " + t + "\"e\"))");
  // An empty tree counts as negative, which is why a dropped word beside an exclusion cannot
  // rescue the query. The next check shows the other half: trimming a clause whose sole child is
  // empty leaves nothing, and no value comes back.
  EXPECT_TRUE(all_negative(LogicalAst()));
  EXPECT_FALSE(trim_ast(LogicalAst::clause({{Occur::kMust, LogicalAst()}})).has_value());
}

TEST(QueryValueParsers, NumbersAndWords) {
  // A missing value means the parse must fail. The kind defaults to kInvalidDigit, so only rows
  // that expect another reason spell it out.
  struct IntCase {
    std::string text;
    std::optional<int64_t> value;
    ParseIntError::Kind kind = ParseIntError::Kind::kInvalidDigit;
  };
  // The rows include both ends of the int64_t range and the first value above the maximum. A sign
  // needs at least one digit after it, and blanks and separators are not skipped.
  for (const IntCase& c : std::vector<IntCase>{
           {"0", 0},
           {"+7", 7},
           {"-7", -7},
           {"9223372036854775807", std::numeric_limits<int64_t>::max()},
           {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
           {"9223372036854775808", std::nullopt, ParseIntError::Kind::kPosOverflow},
           {"", std::nullopt, ParseIntError::Kind::kEmpty},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"+-1", std::nullopt},
           {" 1", std::nullopt},
           {"1_0", std::nullopt},
       }) {
    auto r = parse_i64(c.text);
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      // An ASSERT, because the next line reads the error, which exists only when the parse failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
  }
  EXPECT_EQ(parse_u64("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  // Any minus sign is refused for an unsigned number, even when the value would be zero.
  EXPECT_EQ(parse_u64("-0").error().kind, ParseIntError::Kind::kInvalidDigit);

  // Values beyond the range of a double are no errors: 1e400 becomes infinity and 1e-400 becomes
  // 0. Infinity is also accepted as a word, in short or long form.
  for (auto [text, value] : std::vector<std::pair<std::string, double>>{{"1", 1},
                                                                        {"+1.5", 1.5},
                                                                        {"-1e3", -1000},
                                                                        {".5", 0.5},
                                                                        {"5.", 5},
                                                                        {"1E+2", 100},
                                                                        {"inf", INFINITY},
                                                                        {"-Infinity", -INFINITY},
                                                                        {"1e400", INFINITY},
                                                                        {"1e-400", 0}}) {
    EXPECT_EQ(parse_f64(text).value(), value) << text;
  }
  // Checked apart from the table because NaN compares unequal to itself, so EXPECT_EQ could not
  // pass.
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
  // The whole text must be a plain decimal number. C's strtod would take the hexadecimal "0x10",
  // skip the blank in " 1" and stop early in "1e", so these rows guard against falling back to
  // such loose reading.
  for (const char* bad : {"+-1", "nan(1)", "0x10", "1e", "", ".", " 1", "1 ", "infinit"}) {
    EXPECT_FALSE(parse_f64(bad)) << bad;
  }
  EXPECT_EQ(parse_f64("").error().kind, ParseFloatError::Kind::kEmpty);

  EXPECT_EQ(decode_base64("").value(), "");
  // The length is given because the decoded bytes start with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(decode_base64("AAEC/w==").value(), std::string("\x00\x01\x02\xff", 4));
  // Covers the last two symbols of the standard alphabet: + is 62 and / is 63, so the bits 111110
  // 111111 111110 111111 regroup into the bytes fb ff bf.
  EXPECT_EQ(decode_base64("+/+/").value(), "\xfb\xff\xbf");
  // Two symbols need two padding signs, so one is too few. In the next case the four symbols are
  // already a full group, so one is too many.
  EXPECT_EQ(decode_base64("QQ=").error().debug_string(), "InvalidPadding");
  EXPECT_EQ(decode_base64("QUJD=").error().debug_string(), "InvalidPadding");
  // Nothing may follow the padding: the Q at offset 4, byte 81, is reported as an invalid byte.
  EXPECT_EQ(decode_base64("QQ==QQ==").error().debug_string(), "InvalidByte(4, 81)");
  // R stands for 17, binary 010001. After two symbols only the first eight bits make a byte, so
  // the low four bits 0001 are left over and must be zero.
  EXPECT_EQ(decode_base64("QR==").error().debug_string(), "InvalidLastSymbol(1, 82)");

  EXPECT_FALSE(parse_ip_addr("1.2.3"));
  // The explicit length of 8 keeps the trailing zero byte in the view. Without it the view would
  // end at seven characters and hold a valid address.
  EXPECT_FALSE(parse_ip_addr(std::string_view("1.2.3.4\0", 8)));
  // The mapped IPv6 spelling and the plain IPv4 one must give the same value, so that either finds
  // the same term.
  EXPECT_EQ(parse_ip_addr("::ffff:1.2.3.4"), parse_ip_addr("1.2.3.4"));
}

}  // namespace
}  // namespace brennox::query
