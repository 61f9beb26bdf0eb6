/*
 * Checks that every text form of an id comes from the same 16 bytes and that parsing reverses it.
 * A fixed id pins the exact output, accepted and refused spellings exercise the parser with its
 * error texts, and random ids are checked for their fixed bits and a round trip.
 */
#include "text_engine/core/index/segment_id.h"

#include <set>

#include <gtest/gtest.h>

namespace brennox::index {
namespace {

TEST(SegmentIdTest, TextForms) {
  const auto id = SegmentId::from_uuid_string("1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(id->uuid_string(), "1a2b3c4d5e6f4a1b8c2d0123456789ab");
  EXPECT_EQ(id->short_uuid_string(), "1a2b3c4d");
  EXPECT_EQ(id->hyphenated(), "1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab");
  EXPECT_EQ(id->debug_string(), "Seg(\"1a2b3c4d\")");

  for (const char* form :
       {"1a2b3c4d5e6f4a1b8c2d0123456789ab", "1A2B3C4D-5E6F-4A1B-8C2D-0123456789AB",
        "{1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab}",
        "urn:uuid:1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(form).value(), *id) << form;
  }
  // The braced entry fails because braces are accepted around the hyphenated form only, and the
  // last one because it has 37 characters.
  for (const char* bad :
       {"", "1a2b", "1a2b3c4d5e6f4a1b8c2d0123456789ag", "1a2b3c4d_5e6f-4a1b-8c2d-0123456789ab",
        "{1a2b3c4d5e6f4a1b8c2d0123456789ab}", "1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab0"}) {
    EXPECT_FALSE(SegmentId::from_uuid_string(bad).has_value()) << bad;
  }
  EXPECT_EQ(SegmentId::from_uuid_string("xyz").error(),
            "invalid length 3, expected 32 digits, 36 characters in groups 8-4-4-4-12, or that "
            "form in braces or after `urn:uuid:`");
  // Positions in the message count from 1: the `g` is at index 31.
  EXPECT_EQ(SegmentId::from_uuid_string("1a2b3c4d5e6f4a1b8c2d0123456789ag").error(),
            "invalid character \"g\" at position 32, expected a hexadecimal digit");
}

TEST(SegmentIdTest, RandomIdsAreVersionFour) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 100; ++i) {
    const SegmentId id = SegmentId::generate_random();
    // The high half of byte 6 holds the version, and the top two bits of byte 8 are the variant,
    // binary 10.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(SegmentId::from_uuid_string(id.hyphenated()).value(), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace brennox::index
