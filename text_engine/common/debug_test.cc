/*
 * Compares each debug form with its exact expected text, because any change in these strings
 * changes the error messages that embed them. The first test is a table of raw input and quoted
 * output for debug_str. The others build options, tuples, structs and I/O errors, including the
 * cases with no value, no fields and no error code.
 */
#include "text_engine/common/debug.h"

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(DebugStrTest, QuotesAndEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The NUL case passes an explicit length, since a string_view made from a plain literal would
  // stop at the NUL. Another literal is cut after \xff because a hex escape would otherwise take
  // in the following b as a digit.
  const Case cases[] = {
      {"", R"("")"},
      {"a/b.idx", R"("a/b.idx")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                                   // a C1 control character
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"a\xff"
       "b",
       R"("a\xFFb")"},                // not UTF-8
      {"\xe2\x82", R"("\xE2\x82")"},  // cut sequence
      {"\xc0\xaf", R"("\xC0\xAF")"},  // overlong form
      {"'", R"("'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.in;
  EXPECT_EQ(debug_path("dir/\"x\""), R"("dir/\"x\"")");
}

TEST(DebugFormsTest, OptionTupleStruct) {
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<std::string>("m\"")), R"(Some("m\""))");
  EXPECT_EQ(debug_option(std::optional<int>(3), [](int v) { return std::to_string(v); }),
            "Some(3)");

  EXPECT_EQ(DebugTuple("LockBusy").finish(), "LockBusy");
  EXPECT_EQ(DebugTuple("Some").field("1").finish(), "Some(1)");
  // Fields are pasted as given, so the quotes around b come from the argument.
  EXPECT_EQ(DebugTuple("Pair").field("1").field("\"b\"").finish(), R"(Pair(1, "b"))");

  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(DebugStruct("P").field("a", "1").finish(), "P { a: 1 }");
  EXPECT_EQ(DebugStruct("P").field("a", "1").field("b", "2").finish(), "P { a: 1, b: 2 }");
}

TEST(DebugFormsTest, IoError) {
  EXPECT_EQ(debug_io_error(IoError(IoErrorKind::kNotFound, "No such file or directory", 2)),
            R"(IoError { kind: NotFound, code: 2, message: "No such file or directory" })");
  // Without an errno the code part disappears entirely.
  EXPECT_EQ(debug_io_error(IoError(IoErrorKind::kInvalidData, "bad \"x\"")),
            R"(IoError { kind: InvalidData, message: "bad \"x\"" })");
  // from_errno picks the kind from the number and puts the given text before the system message.
  EXPECT_EQ(debug_io_error(IoError::from_errno(13, "open")),
            R"(IoError { kind: PermissionDenied, code: 13, message: "open: Permission denied" })");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::kUnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::kOther), "Other");
}

}  // namespace
}  // namespace brennox::common
