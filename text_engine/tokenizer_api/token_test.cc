/*
 * Tests the reset state of a token, the order of calls on a list stream, and the JSON form in both
 * directions. The JSON tests compare parsed tokens with ones built by a small helper, and match
 * errors by the start of their message.
 */
#include "text_engine/tokenizer_api/token.h"

#include <gtest/gtest.h>

#include "src/common/check.h"

namespace brennox::tokenizer_api {
namespace {

Token make(uint64_t from, uint64_t to, uint64_t pos, std::string text, uint64_t len = 1) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = pos;
  t.text = std::move(text);
  t.position_length = len;
  return t;
}

TEST(TokenTest, ResetStateAndFirstAdvance) {
  Token t = make(3, 9, 4, "abc", 2);
  t.reset();
  EXPECT_EQ(t, Token());
  EXPECT_EQ(t.position, std::numeric_limits<uint64_t>::max());
  t.position += 1;  // a tokenizer's advance wraps to the first position
  EXPECT_EQ(t.position, 0u);
}

TEST(TokenTest, ListStream) {
  TokenListStream uninit({make(0, 1, 0, "a")});
  // Reading before the first advance() must fail the check, which surfaces here as a thrown
  // AssertionFailure; FAIL() catches the case where nothing is thrown.
  try {
    (void)uninit.token();
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "TokenStream not initialized. You should call advance() at least once.");
  }
  TokenListStream s({make(0, 1, 0, "a"), make(2, 3, 1, "b")});
  ASSERT_NE(s.next(), nullptr);
  s.token_mut().text = "A";
  std::vector<std::string> rest;
  // The first token was already consumed by next(), so process() starts at the second and the edit
  // to "A" does not show up in the result.
  s.process([&](const Token& t) { rest.push_back(t.text); });
  EXPECT_EQ(rest, std::vector<std::string>{"b"});
  // Further calls after the end must keep reporting the end rather than restart or step past it.
  EXPECT_FALSE(s.advance());
  EXPECT_EQ(s.next(), nullptr);
}

TEST(TokenJsonTest, RoundTripAndAcceptedForms) {
  // The quote and newline in the second text make the round trip depend on string escaping, and
  // its length of 2 differs from the default of 1.
  std::vector<Token> tokens = {make(0, 5, 0, "hello"), make(6, 11, 1, "w\"rld\n", 2)};
  std::string json = tokens_to_json(tokens);
  const std::string first_object =
      "[{\"offset_from\":0,\"offset_to\":5,\"position\":0,\"text\":\"hello\","
      "\"position_length\":1},";
  // Comparing the raw prefix pins the key order, which the round trip alone would miss because the
  // reader takes keys in any order.
  EXPECT_EQ(json.substr(0, first_object.size()), first_object);
  EXPECT_EQ(tokens_from_json(json).value(), tokens);

  const Token hello = make(0, 5, 0, "hello");
  const char* accepted[] = {
      R"([{"text":"hello","position":0,"offset_to":5,"offset_from":0,"position_length":1}])",
      R"( [ {"offset_from":0, "foo": {"x": [1, {"y": null}], "z": "}"}, "offset_to":5,
           "position":0, "text":"hello", "position_length":1} ] )",
      R"([[0, 5, 0, "hello", 1]])",
      R"([{"offset_from":0,"offset_to":5,"position":0,"text":"h\u0065llo","position_length":1}])",
  };
  for (const char* text : accepted) {
    auto r = tokens_from_json(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], hello);
  }
  EXPECT_TRUE(tokens_from_json("[]").value().empty());
  EXPECT_TRUE(tokens_from_json(" [ ] ").value().empty());
}

TEST(TokenJsonTest, Errors) {
  struct Case {
    const char* json;
    const char* message_start;
  };
  const Case cases[] = {
      {R"([{"offset_from":0,"offset_to":5,"position":0,"text":"hello"}])",
       "missing field `position_length` at line 1 column"},
      {R"([{"offset_from":0,"offset_to":5,"position":0,"position":1,"text":"a","position_length":1}])",
       "duplicate field `position` at line 1 column"},
      {R"([[0, 5, 0, "hello"]])", "invalid length 4, expected struct Token with 5 elements"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"("abc")", "invalid type: string \"abc\", expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct Token"},
      {R"([{"offset_from":"x"}])", "invalid type: string \"x\", expected u64"},
      {R"([{"offset_from":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"text":5}])", "invalid type: integer `5`, expected a string"},
      {"[{\"offset_from\":0,\n\"offset_to\":1}]", "missing field `position` at line 2 column"},
      {R"([)", "EOF while parsing"},
      {R"([] x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = tokens_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    // rfind with start 0 can match only at the beginning, so this is a prefix test and the exact
    // column need not be spelled out.
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << c.json << " -> " << r.error();
  }
}

}  // namespace
}  // namespace brennox::tokenizer_api
