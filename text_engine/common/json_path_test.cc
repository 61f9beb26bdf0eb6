/*
 * Checks that a dot inside a segment becomes a separator only when expansion is on, that pop()
 * removes `b.c` with its separator as one segment, and that popping an empty path changes nothing.
 */
#include "text_engine/common/json_path.h"

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(JsonPathWriterTest, SegmentsAndDots) {
  JsonPathWriter expanded(true);
  expanded.push("a");
  expanded.push("b.c");
  EXPECT_EQ(expanded.as_str(), std::string("a\x01"
                                           "b\x01"
                                           "c"));

  JsonPathWriter plain;
  plain.push("a");
  plain.push("b.c");
  EXPECT_EQ(plain.as_str(), std::string("a\x01"
                                        "b.c"));
  plain.pop();
  EXPECT_EQ(plain.as_str(), "a");
  plain.pop();
  EXPECT_EQ(plain.as_str(), "");
  plain.pop();
  EXPECT_EQ(plain.as_str(), "");
}

}  // namespace
}  // namespace brennox::common
