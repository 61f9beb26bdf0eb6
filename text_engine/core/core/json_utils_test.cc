/*
 * Checks the path splitter against a table of inputs, covering empty segments, escapes and a
 * multi-byte character.
 */
#include "text_engine/core/core/json_utils.h"

#include <gtest/gtest.h>

namespace brennox::core::json_utils {
namespace {

TEST(SplitJsonPathTest, Segments) {
  struct Case {
    std::string_view path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b", {"a", "b"}},
      {R"(a\.b)", {"a.b"}},
      {R"(a\.b.c)", {"a.b", "c"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a..b", {"a", "", "b"}},
      {".", {"", ""}},
      {R"(\\)", {"\\"}},
      {R"(a\\.b)", {"a\\", "b"}},
      {R"(a\)", {"a"}},
      {R"(\x)", {"x"}},
      {"k\xc3\xa9.v", {"k\xc3\xa9", "v"}},
  };
  // Streaming the path names the failing row, since the rows share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
}

}  // namespace
}  // namespace brennox::core::json_utils
