/*
 * Checks Facet's text and encoded forms in both directions. Fixed cases pin down the encoding, the
 * printed form and the errors, and a randomized round trip covers mixes of separators, escapes and
 * empty segments.
 */
#include "text_engine/core/schema/facet.h"

#include <random>

#include <gtest/gtest.h>

namespace brennox::schema {
namespace {

using namespace std::string_literals;

TEST(FacetTest, ParseGivesEncodedForm) {
  struct Case {
    std::string_view text;
    // Literals holding 0x00 need the s suffix, since a plain char pointer would end at the first
    // zero byte.
    std::string encoded;
    std::string printed;
  };
  const Case cases[] = {
      {"/", "", "/"},
      {"/a", "a", "/a"},
      {"/a/b", "a\0b"s, "/a/b"},
      {"/a/", "a\0"s, "/a/"},
      {"/a//b", "a\0\0b"s, "/a//b"},
      {R"(/a\/b)", "a/b", R"(/a\/b)"},
      {R"(/a\\b)", "a\\b", R"(/a\\b)"},
      {R"(/a\b)", "ab", "/ab"},  // an escaped plain character is that character
      {R"(/a\)", "a", "/a"},     // a backslash at the very end disappears
      {"/caf\xc3\xa9/x", "caf\xc3\xa9\0x"s, "/caf\xc3\xa9/x"},
  };
  for (const Case& c : cases) {
    auto facet = Facet::from_text(c.text);
    ASSERT_TRUE(facet.has_value()) << c.text;
    EXPECT_EQ(facet->encoded_str(), c.encoded) << c.text;
    EXPECT_EQ(facet->to_string(), c.printed) << c.text;
  }
  EXPECT_TRUE(Facet::from_text("/")->is_root());
  EXPECT_EQ(Facet::from_text("/a/b")->debug_string(), "Facet(/a/b)");
  EXPECT_EQ(Facet::root().to_string(), "/");
}

TEST(FacetTest, ParseErrors) {
  // None of these begins with a slash: the last starts with a backslash, which does not escape its
  // way to a valid facet.
  for (std::string_view text : {"", "a/b", " /a", "\\/a"}) {
    auto facet = Facet::from_text(text);
    ASSERT_FALSE(facet.has_value()) << text;
    EXPECT_EQ(facet.error().text(), text);
    EXPECT_EQ(facet.error().display(),
              "Failed to parse the facet string: '" + std::string(text) + "'");
  }
  EXPECT_EQ(Facet::from_text("").error().display(), "Failed to parse the facet string: ''");
}

TEST(FacetTest, PrintThenParseGivesTheSameFacet) {
  // The fixed seed makes every run try the same facets, so a failure can be repeated.
  std::mt19937 rng(7);
  // Strings rather than chars, because é takes two bytes. Slash and backslash are included as the
  // characters to_string must escape.
  const std::string alphabet[] = {"a", "b", "/", "\\", ".", "\xc3\xa9", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string encoded;
    int segments = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < segments; ++s) {
      if (s > 0) encoded += Facet::kSeparator;
      // A length of 0 is allowed, which yields empty segments and, with a single segment, the
      // root.
      int len = static_cast<int>(rng() % 5);
      for (int i = 0; i < len; ++i) encoded += alphabet[rng() % std::size(alphabet)];
    }
    Facet facet = Facet::from_encoded_string(encoded);
    auto parsed = Facet::from_text(facet.to_string());
    ASSERT_TRUE(parsed.has_value()) << facet.to_string();
    ASSERT_EQ(*parsed, facet) << facet.to_string();
  }
}

}  // namespace
}  // namespace brennox::schema
