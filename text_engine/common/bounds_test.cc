/*
 * Checks that ranges copy and compare by value, print each kind of bound, and keep those kinds
 * when their values are mapped.
 */
#include "text_engine/common/bounds.h"

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(BoundsRangeTest, CopyAndDebugText) {
  BoundsRange<std::string> r{Bound<std::string>::included("a"), Bound<std::string>::unbounded()};
  BoundsRange<std::string> copy = r;
  EXPECT_EQ(copy, r);
  auto show = [](const std::string& s) { return "\"" + s + "\""; };
  EXPECT_EQ(copy.debug_string(show),
            "BoundsRange { lower_bound: Included(\"a\"), upper_bound: Unbounded }");
  copy.upper_bound = Bound<std::string>::excluded("z");
  EXPECT_EQ(copy.debug_string(show),
            "BoundsRange { lower_bound: Included(\"a\"), upper_bound: Excluded(\"z\") }");

  // map_bound keeps each kind and maps both values with one function.
  auto sizes = copy.map_bound([](const std::string& s) { return s.size() + 10; });
  // Both strings have one character, so each size maps to 1 + 10 = 11 and only the kinds differ.
  EXPECT_EQ(sizes.lower_bound, Bound<size_t>::included(11));
  EXPECT_EQ(sizes.upper_bound, Bound<size_t>::excluded(11));
  // An unbounded side has no value to map, so it comes back unbounded.
  EXPECT_EQ(r.map_bound([](const std::string& s) { return s + s; }).upper_bound,
            Bound<std::string>::unbounded());
}

}  // namespace
}  // namespace brennox::common
