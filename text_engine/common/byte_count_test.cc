/*
 * Runs a table of byte counts through debug_string, with at least one count for each unit.
 */
#include "text_engine/common/byte_count.h"

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(ByteCountTest, DebugText) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0 B"},
                        {999, "999 B"},
                        {1000, "1.00 KB"},
                        {1500, "1.50 KB"},
                        {1'234'567, "1.23 MB"},
                        {1'234'567'890, "1.23 GB"},
                        {5'000'000'000'000, "5.00 TB"},
                        {2'000'000'000'000'000, "2.00 PB"}};
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.debug_string(), c.text);
}

}  // namespace
}  // namespace brennox::common
