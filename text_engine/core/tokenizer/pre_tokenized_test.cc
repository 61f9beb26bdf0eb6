/*
 * Checks the JSON forms of pre-tokenized text, the inputs that must be refused, and that the
 * stream replays stored tokens as they are.
 */
#include "text_engine/core/tokenizer/pre_tokenized.h"

#include <gtest/gtest.h>

namespace brennox::tokenizer {
namespace {

TEST(PreTokenizedTest, JsonFormsRoundTrip) {
  PreTokenizedString hi{"Hi", {Token{0, 2, 0, "Hi", 1}}};
  const std::string json = hi.to_json();
  EXPECT_EQ(json, R"({"text":"Hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,)"
                  R"("text":"Hi","position_length":1}]})");
  EXPECT_EQ(json.size(), 101u);
  EXPECT_EQ(PreTokenizedString::from_json(json).value(), hi);

  // Covers members in reverse order, an unknown nested member that is skipped, and outer
  // whitespace.
  auto empty =
      PreTokenizedString::from_json(R"( {"tokens": [], "extra": {"x": [1]}, "text": ""} )");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->to_json(), R"({"text":"","tokens":[]})");
  EXPECT_EQ(empty->to_json().size(), 23u);

  EXPECT_EQ(PreTokenizedString::from_json(R"(["Hi", []])").value(), (PreTokenizedString{"Hi", {}}));
}

TEST(PreTokenizedTest, RefusesBadForms) {
  // In order: missing member, repeated member, array too long, array too short, negative offset,
  // trailing text, unclosed object.
  const char* bad[] = {
      R"({"text":"Hi"})",
      R"({"text":"a","text":"b","tokens":[]})",
      R"(["Hi", [], 1])",
      R"(["Hi"])",
      R"({"text":"a","tokens":[{"offset_from":-1,"offset_to":0,"position":0,"text":"",)"
      R"("position_length":1}]})",
      R"({"text":"a","tokens":[]} x)",
      R"({"text":"a","tokens":[])",
  };
  for (const char* json : bad) EXPECT_FALSE(PreTokenizedString::from_json(json)) << json;
}

TEST(PreTokenizedTest, StreamReplaysTokensUnchanged) {
  // Offsets and positions run backwards and the last token is default-made, so any sorting or
  // filtering would show.
  PreTokenizedString value{"x", {Token{5, 9, 3, "B", 2}, Token{0, 1, 1, "a", 1}, Token{}}};
  // Passes a copy, so value.tokens is still intact for the comparison.
  PreTokenizedStream stream = make_pre_tokenized_stream(value);
  std::vector<Token> seen;
  stream.process([&](const Token& t) { seen.push_back(t); });
  EXPECT_EQ(seen, value.tokens);
  EXPECT_FALSE(stream.advance());
  PreTokenizedStream empty = make_pre_tokenized_stream({});
  EXPECT_FALSE(empty.advance());
}

}  // namespace
}  // namespace brennox::tokenizer
