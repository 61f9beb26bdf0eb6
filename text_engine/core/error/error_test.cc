/*
 * Pins the exact texts of the engine's errors, their kinds, the implicit conversions between
 * layers and the causes they report. Most tests are tables: each row builds an error and states
 * the strings it must give, and one loop at the end compares them. The texts are nested, since the
 * engine error embeds the debug form of a directory error, which in turn embeds that of an I/O
 * error. A change to an inner form therefore shows up in several tables at once, and the shared
 * constants below keep those expectations in step.
 */
#include "text_engine/core/error/error.h"

#include <gtest/gtest.h>

#include "text_engine/common/byte_count.h"
#include "text_engine/common/date_time.h"

namespace brennox::error {
namespace {

using common::IoError;
using common::IoErrorKind;

// The I/O error used wherever the tables need one. Its kind, code and message all appear in
// kNotFoundDebug, so the two must change together.
IoError not_found() { return IoError(IoErrorKind::kNotFound, "No such file or directory", 2); }
constexpr std::string_view kNotFoundDebug =
    R"(IoError { kind: NotFound, code: 2, message: "No such file or directory" })";

// The first version stands for the library, the second for the index. The expected text takes 7
// and 3 from the last fields and builds "0.19.x" from the first two fields of the index version;
// its third field, 2, does not appear.
Incompatibility index_format_mismatch() {
  return Incompatibility::IndexFormatMismatch{Version{0, 25, 0, 7}, Version{0, 19, 2, 3}};
}
constexpr std::string_view kIndexFormatMismatchText =
    "Library version: 7, index version: 3. Change brennox to a version compatible with index "
    "format 3 (e.g. 0.19.x) and rebuild your project.";

// Covers each of the 18 kinds at least once, with extra rows where the text depends on the
// payload: a lock failure with and without a message, a corruption with and without a path, and
// both forms of Incompatibility.
TEST(BrennoxErrorTest, DisplayOfEveryKind) {
  struct Case {
    BrennoxError error;
    ErrorKind kind;
    std::string text;
  };
  // Rows name the outer type, as in OpenReadError(...), because C++ applies only one user-defined
  // conversion implicitly: going from a kind struct to OpenReadError and on to BrennoxError would
  // take two. The "{}" row checks that a payload that looks like a placeholder is printed as it
  // stands.
  const Case cases[] = {
      {BrennoxError::aggregation_error(AggregationError::internal_error("boom")),
       ErrorKind::kAggregationError, R"(InternalError: "boom")"},
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/x/y"}), ErrorKind::kOpenDirectoryError,
       R"(Failed to open the directory: 'DoesNotExist("/x/y")')"},
      {OpenReadError(OpenReadError::FileDoesNotExist{"a/b.idx"}), ErrorKind::kOpenReadError,
       R"(Failed to open file for read: 'FileDoesNotExist("a/b.idx")')"},
      {OpenWriteError(OpenWriteError::FileAlreadyExists{"a/b.idx"}), ErrorKind::kOpenWriteError,
       R"(Failed to open file for write: 'FileAlreadyExists("a/b.idx")')"},
      {BrennoxError::index_already_exists(), ErrorKind::kIndexAlreadyExists,
       "Index already exists"},
      {LockError(LockError::LockBusy{}), ErrorKind::kLockFailure,
       "Failed to acquire Lockfile: LockBusy. None"},
      {BrennoxError::lock_failure(LockError::LockBusy{}, "msg"), ErrorKind::kLockFailure,
       R"(Failed to acquire Lockfile: LockBusy. Some("msg"))"},
      {BrennoxError::lock_failure(LockError::wrap_io_error(not_found()), std::nullopt),
       ErrorKind::kLockFailure,
       fmt::format("Failed to acquire Lockfile: IoError({}). None", kNotFoundDebug)},
      {not_found(), ErrorKind::kIoError, "An IO error occurred: 'No such file or directory'"},
      {BrennoxError::data_corruption(DataCorruption::for_file("a.json", "bad checksum")),
       ErrorKind::kDataCorruption,
       R"(Data corrupted: 'Data corruption (in file `"a.json"`): bad checksum.')"},
      {BrennoxError::data_corruption(DataCorruption::comment_only("bad checksum")),
       ErrorKind::kDataCorruption, "Data corrupted: 'Data corruption: bad checksum.'"},
      {BrennoxError::poisoned(), ErrorKind::kPoisoned,
       "A thread holding the locked panicked and poisoned the lock"},
      {BrennoxError::field_not_found("title"), ErrorKind::kFieldNotFound,
       "The field does not exist: 'title'"},
      {BrennoxError::invalid_argument("x"), ErrorKind::kInvalidArgument,
       "An invalid argument was passed: 'x'"},
      {BrennoxError::error_in_thread("x"), ErrorKind::kErrorInThread,
       "An error occurred in a thread: 'x'"},
      {BrennoxError::index_builder_missing_argument("schema"),
       ErrorKind::kIndexBuilderMissingArgument,
       "Missing required index builder argument when open/create index: 'schema'"},
      {BrennoxError::schema_error("x"), ErrorKind::kSchemaError, "Schema error: 'x'"},
      {BrennoxError::system_error("x"), ErrorKind::kSystemError, "System error.'x'"},
      {BrennoxError::incompatible_index(index_format_mismatch()), ErrorKind::kIncompatibleIndex,
       std::string(kIndexFormatMismatchText)},
      {BrennoxError::incompatible_index(Incompatibility::CompressionFormatMismatch{"lz4", "zstd"}),
       ErrorKind::kIncompatibleIndex,
       R"(Library was compiled with "lz4" compression, index was compressed with "zstd". )"
       R"(Change the feature flag to "zstd" and rebuild the library)"},
      {BrennoxError::internal_error("x"), ErrorKind::kInternalError, "Internal error: 'x'"},
      {BrennoxError::deserialize_error(
           DeserializeError::TypeMismatch{ValueType::kU64, ValueType::kString}),
       ErrorKind::kDeserializeError,
       "Deserialize error: Type Mismatch: Expected U64 but found String"},
      // Plain texts are embedded as they are, quotes included.
      {BrennoxError::invalid_argument("it's \"x\""), ErrorKind::kInvalidArgument,
       R"(An invalid argument was passed: 'it's "x"')"},
      {BrennoxError::field_not_found("{}"), ErrorKind::kFieldNotFound,
       "The field does not exist: '{}'"},
  };
  // The expected text labels a kind mismatch, since the numeric kinds alone would not tell which
  // row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
  // The tags run 0 to 17 in declaration order.
  EXPECT_EQ(static_cast<int>(ErrorKind::kDeserializeError), 17);
  // Poisoned shares its payload type with kIndexAlreadyExists, so this checks that the factory
  // picks the second std::monostate, at index 8, and not the one at 4.
  EXPECT_EQ(static_cast<int>(BrennoxError::poisoned().kind()), 8);
}

// The debug form is the kind's name plus its payload in parentheses. The rows cover payloads of
// no, one and two parts, and show which are quoted: plain strings are quoted and escaped, while a
// corruption or incompatibility text is inserted without quotes of its own.
TEST(BrennoxErrorTest, DebugForms) {
  struct Case {
    BrennoxError error;
    std::string debug;
  };
  // The empty InternalError row guards the check for an empty payload in debug_string(): it must
  // print the two quotes and not shrink to the bare name, as the first two rows do.
  const Case cases[] = {
      {BrennoxError::index_already_exists(), "IndexAlreadyExists"},
      {BrennoxError::poisoned(), "Poisoned"},
      {BrennoxError::lock_failure(LockError::LockBusy{}, "m"),
       R"(LockFailure(LockBusy, Some("m")))"},
      {LockError(LockError::LockBusy{}), "LockFailure(LockBusy, None)"},
      {BrennoxError::system_error("a\"b"), R"(SystemError("a\"b"))"},
      {BrennoxError::internal_error(""), R"(InternalError(""))"},
      {not_found(), fmt::format("IoError({})", kNotFoundDebug)},
      {OpenReadError(OpenReadError::FileDoesNotExist{"a/b.idx"}),
       R"(OpenReadError(FileDoesNotExist("a/b.idx")))"},
      {BrennoxError::data_corruption(DataCorruption::comment_only("d")),
       "DataCorruption(Data corruption: d.)"},
      {BrennoxError::incompatible_index(index_format_mismatch()),
       fmt::format("IncompatibleIndex({})", kIndexFormatMismatchText)},
      {BrennoxError::aggregation_error(AggregationError::bucket_limit_exceeded(1, 2)),
       "AggregationError(BucketLimitExceeded { limit: 1, current: 2 })"},
      {BrennoxError::deserialize_error(DeserializeError::Custom{"c"}),
       R"(DeserializeError(Custom("c")))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);
  // A default-constructed error is a real InternalError with an empty text, not a separate "no
  // error" state, so kind() alone cannot show that an error was never set.
  EXPECT_EQ(BrennoxError().kind(), ErrorKind::kInternalError);
}

// Checks what happens to an error as it passes up a layer: which kind it gets, what is kept of it,
// and that KOVA_TRY can use the implicit constructors.
TEST(BrennoxErrorTest, Conversions) {
  // An I/O error is held shared: copies of the engine error see the same I/O error.
  BrennoxError io = IoError(IoErrorKind::kInvalidData, "bad");
  BrennoxError copy = io;
  // An assertion and not an expectation, because the lines after it dereference the pointer.
  ASSERT_NE(io.get_if<ErrorKind::kIoError>(), nullptr);
  // Compares addresses, not contents: copying the engine error copies the shared pointer, so both
  // must lead to one IoError object.
  EXPECT_EQ(io.get_if<ErrorKind::kIoError>()->get(), copy.get_if<ErrorKind::kIoError>()->get());
  EXPECT_EQ((*io.get_if<ErrorKind::kIoError>())->kind(), IoErrorKind::kInvalidData);

  // A lock error becomes a lock failure without a message.
  BrennoxError lock = LockError(LockError::LockBusy{});
  // Stops the test on a wrong kind, since get_if would then return nullptr and the next two lines
  // would dereference it.
  ASSERT_EQ(lock.kind(), ErrorKind::kLockFailure);
  EXPECT_TRUE(lock.get_if<ErrorKind::kLockFailure>()->error.is<LockError::LockBusy>());
  EXPECT_FALSE(lock.get_if<ErrorKind::kLockFailure>()->message.has_value());

  // An incompatible file read through the directory stays a read error.
  BrennoxError read = OpenReadError(OpenReadError::IncompatibleIndex{index_format_mismatch()});
  // The whole OpenReadError is stored as the payload, so the kind is not kIncompatibleIndex even
  // though the inner cause is the same. Code that looks for incompatible indexes by kind() alone
  // does not see this case.
  EXPECT_EQ(read.kind(), ErrorKind::kOpenReadError);
  // The text shows the nesting too: the incompatibility is wrapped in IncompatibleIndex(...)
  // inside the read error's sentence, whereas an error made by incompatible_index() displays the
  // bare text.
  EXPECT_EQ(read.display(), fmt::format("Failed to open file for read: 'IncompatibleIndex({})'",
                                        kIndexFormatMismatchText));

  // KOVA_TRY passes a lower error up through the implicit conversions.
  auto open = []() -> kovadb::Result<int, OpenWriteError> {
    return kovadb::unexpected(OpenWriteError(OpenWriteError::FileAlreadyExists{"f"}));
  };
  // The two lambdas have different error types, OpenWriteError and BrennoxError, so the early
  // return from KOVA_TRY compiles only while the implicit constructor exists. open() fails on each
  // call, which makes that return the path under test.
  auto caller = [&]() -> Result<void> {
    KOVA_TRY(open());
    return {};
  };
  EXPECT_EQ(caller().error().kind(), ErrorKind::kOpenWriteError);
}

// Splits the errors into those that report a cause and those that do not. The first group is the
// three directory errors and the date-histogram form of an aggregation error; the second has at
// least one row for each other kind.
TEST(BrennoxErrorTest, CauseChain) {
  auto date_error = DateHistogramParseError(DateHistogramParseError::Kind::kOutOfBounds, "10y");
  const BrennoxError with_cause[] = {
      OpenDirectoryError(OpenDirectoryError::NotADirectory{"d"}),
      OpenReadError(OpenReadError::FileDoesNotExist{"r"}),
      OpenWriteError(OpenWriteError::FileAlreadyExists{"w"}),
      BrennoxError::aggregation_error(AggregationError::date_histogram_parse_error(date_error)),
  };
  // Matched to with_cause by position, so both arrays must keep the same order. These are the
  // display texts of the inner errors, which differ from the debug forms embedded in the outer
  // text: the read error shows FileDoesNotExist("r") there, but its cause reads Files does not
  // exist: "r".
  const std::string causes[] = {
      "Path exists but is not a directory: 'd'.",
      R"(Files does not exist: "r")",
      "File already exists: 'w'",
      R"(passed value is out of bounds: "10y")",
  };
  for (size_t i = 0; i < std::size(with_cause); ++i) {
    // The source borrows from with_cause[i], which outlives the loop body; taking it from a
    // temporary BrennoxError would leave it dangling.
    std::optional<ErrorSource> source = with_cause[i].source();
    ASSERT_TRUE(source.has_value()) << i;
    EXPECT_EQ(source->display(), causes[i]);
  }
  // The optional returned by source() is a temporary, but the pointer taken from it refers to the
  // error inside with_cause, so it does not depend on that temporary.
  EXPECT_NE(with_cause[1].source()->get_if<OpenReadError>(), nullptr);
  EXPECT_EQ(with_cause[1].source()->get_if<OpenWriteError>(), nullptr);
  // Compares by value, since the aggregation error holds its own copy of date_error. The cause is
  // the date-histogram error itself, not the AggregationError around it.
  EXPECT_EQ(*with_cause[3].source()->get_if<DateHistogramParseError>(), date_error);
  EXPECT_EQ(with_cause[3].source()->debug_string(), R"(OutOfBounds("10y"))");

  // Holding an inner error is not enough to have a cause: the lock failure and the plain I/O error
  // both contain an IoError, and the deserialize error is built from one, yet source() returns
  // nothing for them. The two aggregation rows reach the branch where the inner source is null.
  const BrennoxError without_cause[] = {
      BrennoxError::aggregation_error(AggregationError::internal_error("x")),
      BrennoxError::aggregation_error(
          AggregationError::memory_exceeded(common::ByteCount{1}, common::ByteCount{2})),
      BrennoxError::index_already_exists(),
      LockError::wrap_io_error(not_found()),
      not_found(),
      BrennoxError::data_corruption(DataCorruption::comment_only("d")),
      BrennoxError::poisoned(),
      BrennoxError::field_not_found("f"),
      BrennoxError::invalid_argument("a"),
      BrennoxError::error_in_thread("t"),
      BrennoxError::index_builder_missing_argument("schema"),
      BrennoxError::schema_error("s"),
      BrennoxError::system_error("s"),
      BrennoxError::incompatible_index(index_format_mismatch()),
      BrennoxError::internal_error("i"),
      BrennoxError::deserialize_error(not_found()),
  };
  for (const BrennoxError& e : without_cause) EXPECT_FALSE(e.source().has_value()) << e.display();
}

// Tests the directory-layer types directly, without a BrennoxError around them. Actual and
// expected strings sit side by side in one Case, so that errors of unrelated types can share a
// table.
TEST(DirectoryErrorTest, TextsAndDebugForms) {
  struct Case {
    std::string display;  // empty for the kinds without a text
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
  };
  // The typed parameters let a row pass a bare kind struct, which converts to the error on the
  // call. no_text takes any type and converts nothing, so its rows must spell out LockError or
  // DeleteError; it leaves the display empty because those types have no display().
  auto read = [](OpenReadError e) { return Case{e.display(), e.debug_string(), "", ""}; };
  auto write = [](OpenWriteError e) { return Case{e.display(), e.debug_string(), "", ""}; };
  auto dir = [](OpenDirectoryError e) { return Case{e.display(), e.debug_string(), "", ""}; };
  auto no_text = [](auto e) { return Case{"", e.debug_string(), "", ""}; };
  // Takes the half-filled Case by value, adds the expected strings and returns it, so each row
  // reads as one expression.
  auto expect = [](Case c, std::string display, std::string debug) {
    c.expected_display = std::move(display);
    c.expected_debug = std::move(debug);
    return c;
  };
  const std::string io = std::string(kNotFoundDebug);
  // Quoting differs between the texts and is part of what is fixed here: a missing file is shown
  // in double quotes, an existing one in single quotes, and a directory I/O error puts both around
  // the path. An embedded I/O error appears in its debug form, except for the temporary directory,
  // which shows only the message.
  const Case cases[] = {
      expect(read(OpenReadError::FileDoesNotExist{"a/b.idx"}), R"(Files does not exist: "a/b.idx")",
             R"(FileDoesNotExist("a/b.idx"))"),
      expect(read(OpenReadError::wrap_io_error(not_found(), "a/b.idx")),
             "IoError: '" + io + "' happened while opening the following file for Read: a/b.idx.",
             "IoError { io_error: " + io + R"(, filepath: "a/b.idx" })"),
      expect(read(OpenReadError::IncompatibleIndex{index_format_mismatch()}),
             "Index version unsupported: " + std::string(kIndexFormatMismatchText),
             "IncompatibleIndex(" + std::string(kIndexFormatMismatchText) + ")"),
      expect(write(OpenWriteError::FileAlreadyExists{"a/b.idx"}), "File already exists: 'a/b.idx'",
             R"(FileAlreadyExists("a/b.idx"))"),
      expect(write(OpenWriteError::wrap_io_error(not_found(), "a/b.idx")),
             "IoError '" + io + "' while opening file for write: 'a/b.idx'.",
             "IoError { io_error: " + io + R"(, filepath: "a/b.idx" })"),
      expect(dir(OpenDirectoryError::DoesNotExist{"/d"}), "Directory does not exist: '/d'.",
             R"(DoesNotExist("/d"))"),
      expect(dir(OpenDirectoryError::NotADirectory{"/d"}),
             "Path exists but is not a directory: '/d'.", R"(NotADirectory("/d"))"),
      expect(dir(OpenDirectoryError::FailedToCreateTempDir{share_io_error(not_found())}),
             "Failed to create a temporary directory: 'No such file or directory'.",
             "FailedToCreateTempDir(" + io + ")"),
      expect(dir(OpenDirectoryError::wrap_io_error(not_found(), "/d")),
             "IoError '" + io + R"(' while create directory in: '"/d"'.)",
             "IoError { io_error: " + io + R"(, directory_path: "/d" })"),
      expect(no_text(LockError(LockError::LockBusy{})), "", "LockBusy"),
      expect(no_text(LockError::wrap_io_error(not_found())), "", "IoError(" + io + ")"),
      expect(no_text(DeleteError(DeleteError::FileDoesNotExist{"x"})), "",
             R"(FileDoesNotExist("x"))"),
      expect(no_text(DeleteError::wrap_io_error(not_found(), "x")), "",
             "IoError { io_error: " + io + R"(, filepath: "x" })"),
      // A path's debug form escapes; its plain form does not.
      expect(write(OpenWriteError::FileAlreadyExists{"q\"\\"}), "File already exists: 'q\"\\'",
             R"(FileAlreadyExists("q\"\\"))"),
  };
  // In the rows without a text both displays are empty, so there only the debug form is really
  // compared.
  for (const Case& c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
}

TEST(DeserializeErrorTest, TextsAndDebugForms) {
  struct Case {
    DeserializeError error;
    std::string display;
    std::string debug;
  };
  // The I/O error row relies on the implicit conversion to DeserializeError, which makes it a
  // CorruptedValue. The Custom row shows the two forms apart: display gives the text untouched,
  // debug quotes and escapes it. In UnsupportedVersion{3, 2} the version met comes first and the
  // highest supported one second.
  const Case cases[] = {
      {DeserializeError::UnsupportedType{ValueType::kJSONObject},
       "Unsupported Type: JSONObject cannot be deserialized from the given visitor",
       "UnsupportedType(JSONObject)"},
      {DeserializeError::TypeMismatch{ValueType::kPreTokStr, ValueType::kIpAddr},
       "Type Mismatch: Expected PreTokStr but found IpAddr",
       "TypeMismatch { expected: PreTokStr, actual: IpAddr }"},
      {not_found(), "The value could not be read: No such file or directory",
       fmt::format("CorruptedValue({})", kNotFoundDebug)},
      {DeserializeError::Custom{"free \"text\""}, "free \"text\"", R"(Custom("free \"text\""))"},
      {DeserializeError::UnsupportedVersion{3, 2}, "Version 3, Max version supported: 2",
       "UnsupportedVersion(3, 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // Listed by the numeric value of ValueType, from 0 for Null to 13 for JSONObject, because the
  // loop casts its counter to the enum. Reordering the enum breaks the match, and a value appended
  // to it is tested only once its name is added here.
  const char* names[] = {"Null",  "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
                         "Bytes", "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(debug_name(static_cast<ValueType>(i)), names[i]);
  }
}

}  // namespace
}  // namespace brennox::error
