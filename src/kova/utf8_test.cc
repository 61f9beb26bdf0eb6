/*
 * Runs one table of byte sequences through the validator, comparing the exact error text, or its
 * absence for well-formed input.
 */
#include "src/kova/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovadb::kova {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRejectsEveryMalformedKind) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;  // empty: well-formed
  };
  // Accepted rows sit on range edges, and some rejected ones step just past: ED 9F BF passes, ED
  // A0 80 fails. Rows that run out of bytes expect "incomplete", which names only the lead byte's
  // index.
  const std::vector<Case> cases = {
      {{}, ""},
      {{'a', 0x7F}, ""},
      {{0xC2, 0x80}, ""},              // U+0080
      {{0xED, 0x9F, 0xBF}, ""},        // U+D7FF, just below the surrogates
      {{0xF4, 0x8F, 0xBF, 0xBF}, ""},  // U+10FFFF
      {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xC0, 0xAF}, "invalid utf-8 sequence of 1 bytes from index 0"},              // overlong
      {{0xE0, 0x80, 0xAF}, "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{'x', 0xE2, 0x82, 0x28}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {{'x', 'y', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
      {{0xF0, 0x9F, 0x98}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto err = utf8_error(cases[i].bytes);
    if (cases[i].error.empty()) {
      // The streamed text is evaluated only on failure, when err holds a value to dereference.
      EXPECT_FALSE(err.has_value()) << i << ": " << *err;
    } else {
      // ASSERT leaves the test here when there is no error, so the next line never dereferences an
      // empty optional.
      ASSERT_TRUE(err.has_value()) << i;
      EXPECT_EQ(*err, cases[i].error) << i;
    }
  }
}

}  // namespace
}  // namespace kovadb::kova
