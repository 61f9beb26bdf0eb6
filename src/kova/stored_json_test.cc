/*
 * Checks the depth scan against hand-counted texts, then the parser on both sides of the nesting
 * limit and on malformed or padded input.
 */
#include "src/kova/stored_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovadb::kova {
namespace {

// Opens every level before closing any: nested(2, '[', ']') is `[[]]`, depth 2.
std::string nested(size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(StoredJsonTest, DepthCountsBracketsOutsideStrings) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"17", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":{}}],"c":[]})", 4},
      {R"("[[[{")", 0},
      {R"(["\"[[", "x"])", 1},  // an escaped quote does not end the string
      {R"(["\\", [[]]])", 3},   // an escaped backslash does not escape the quote
      {"]]][", 1},              // not JSON: only an estimate
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_text_depth(text), depth) << text;
}

TEST(StoredJsonTest, ParsingRefusesTextNestedTooDeeply) {
  // Objects: {"a":{"a":...{}...}}.
  auto objects = [](size_t levels) {
    std::string s;
    // Starts at 1 because the innermost `{}` is a level itself: objects(3) wraps it twice. Zero
    // levels would wrap `levels - 1`.
    for (size_t i = 1; i < levels; ++i) s += "{\"a\":";
    s += "{}";
    s += std::string(levels - 1, '}');
    return s;
  };
  EXPECT_TRUE(parse_stored_json(nested(kMaxMetadataDepth, '[', ']')).has_value());
  EXPECT_TRUE(parse_stored_json(objects(kMaxMetadataDepth)).has_value());
  EXPECT_FALSE(parse_stored_json(nested(kMaxMetadataDepth + 1, '[', ']')).has_value());
  EXPECT_FALSE(parse_stored_json(objects(kMaxMetadataDepth + 1)).has_value());
  // The scan alone must refuse this, before the parser sees a million levels.
  EXPECT_FALSE(parse_stored_json(nested(1000000, '[', ']')).has_value());
  EXPECT_FALSE(parse_stored_json("{not json").has_value());
  // A complete value followed by other text is refused too.
  EXPECT_FALSE(parse_stored_json("{} x").has_value());
  // Outer spaces are accepted, and the quoted bracket stays plain data.
  EXPECT_EQ(parse_stored_json(R"( {"k": [1, "]"]} )").value(), (nlohmann::json{{"k", {1, "]"}}}));
}

}  // namespace
}  // namespace kovadb::kova
