/*
 * Checks the JSON reader and writer against small sample records. The record helpers pair a
 * constexpr member list with a callback that gets a member's index and reads the value into a
 * field. A false return from a callback travels up to the caller, while the error itself stays
 * with the reader. The error tests parse a text as a chosen shape and compare message, position
 * and category; the other tests call the parser or the writer directly and compare values or exact
 * output.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace brennox::common {
namespace {

// Records shaped like the engine's file footer: a nested record and a number.
struct Version {
  uint32_t major = 0, minor = 0, patch = 0, index_format_version = 0;
  bool operator==(const Version&) const = default;
};
struct Footer {
  Version version;
  uint32_t crc = 0;
  bool operator==(const Footer&) const = default;
};

constexpr JsonMember kVersionMembers[] = {
    {"major"}, {"minor"}, {"patch"}, {"index_format_version"}};
constexpr JsonRecord kVersionRecord{"struct Version", kVersionMembers};
constexpr JsonMember kFooterMembers[] = {{"version"}, {"crc"}};
constexpr JsonRecord kFooterRecord{"struct Footer", kFooterMembers};

bool read_version(JsonReader& r, Version& v) {
  return r.read_record(kVersionRecord, [&](size_t member) {
    // The pointers stand in the order of kVersionMembers, which is also the order of the array
    // form: in [0,25,0,7] the 25 is index 1, minor. Reordering one list alone would fill the wrong
    // fields without a compile error, since the four have the same type.
    uint32_t* fields[] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
    return r.read_u32(*fields[member]);
  });
}

bool read_footer(JsonReader& r, Footer& f) {
  return r.read_record(kFooterRecord, [&](size_t member) {
    return member == 0 ? read_version(r, f.version) : r.read_u32(f.crc);
  });
}

// Writes the members in the order of the member lists. The reader does not depend on that order,
// but the round-trip test compares the exact text.
void write_footer(JsonWriter& w, const Footer& f) {
  w.begin_object().key("version").begin_object();
  w.key("major").u64(f.version.major).key("minor").u64(f.version.minor);
  w.key("patch").u64(f.version.patch);
  w.key("index_format_version").u64(f.version.index_format_version);
  w.end_object().key("crc").u64(f.crc).end_object();
}

// A record with defaults and an enumeration, shaped like the index settings.
struct Settings {
  // An index into kCompressors, so the default 1 stands for "lz4" and 0 for "none".
  size_t compression = 1;
  bool dedicated_thread = true;
  size_t blocksize = 16384;
  bool operator==(const Settings&) const = default;
};
constexpr std::string_view kCompressors[] = {"none", "lz4"};
// The false marks a member that may be absent from an object; the field then keeps the value it
// had before the read. The lists above leave it out, and their members are required.
constexpr JsonMember kSettingsMembers[] = {{"docstore_compression", false},
                                           {"docstore_compress_dedicated_thread", false},
                                           {"docstore_blocksize", false}};
constexpr JsonRecord kSettingsRecord{"struct IndexSettings", kSettingsMembers};

bool read_settings(JsonReader& r, Settings& s) {
  return r.read_record(kSettingsRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return r.read_variant(kCompressors, s.compression);
      case 1:
        return r.read_bool(s.dedicated_thread);
      default:
        return r.read_usize(s.blocksize);
    }
  });
}

// An untagged choice: a flag, or an object naming a tokenizer.
struct FastOption {
  bool enabled = false;
  std::optional<std::string> tokenizer;
};
constexpr JsonMember kWithTokenizerMembers[] = {{"with_tokenizer"}};
constexpr JsonRecord kWithTokenizerRecord{"struct WithTokenizer", kWithTokenizerMembers};

// Tries the flag first and then the object. When neither fits, the error names the whole choice
// instead of the last attempt. Text that ends early is different and keeps its own EOF error, as
// the last row of the error table expects.
bool read_fast(JsonReader& r, FastOption& out) {
  return r.read_untagged("FastFieldTextOptions",
                         {[&] { return r.read_bool(out.enabled); },
                          [&] {
                            return r.read_record(kWithTokenizerRecord, [&](size_t) {
                              // emplace puts an empty string into the optional first, which gives
                              // read_string something to write to. For a flag this line is not
                              // reached and tokenizer stays without a value.
                              return r.read_string(out.tokenizer.emplace());
                            });
                          }});
}

template <size_t N>
auto variant_reader(const std::string_view (&names)[N]) {
  // The array is captured by reference, so it must outlive the returned reader; the name lists
  // used below have static storage.
  return [&names](JsonReader& r, size_t& index) { return r.read_variant(names, index); };
}

constexpr std::string_view kOneName[] = {"basic"};
constexpr std::string_view kFourNames[] = {"seconds", "milliseconds", "microseconds",
                                           "nanoseconds"};

enum class Shape { kFooter, kSettings, kOne, kFour, kFast };

// Expects the text to fail. If it parses after all, the test is marked as failed and a default
// JsonError comes back, so the caller's comparisons go on without reading an empty optional.
JsonError read_error(Shape shape, std::string_view text) {
  std::optional<JsonError> error;
  auto take = [&](auto result) {
    if (!result.has_value()) error = result.error();
  };
  switch (shape) {
    case Shape::kFooter:
      take(read_json<Footer>(text, read_footer));
      break;
    case Shape::kSettings:
      take(read_json<Settings>(text, read_settings));
      break;
    case Shape::kOne:
      take(read_json<size_t>(text, variant_reader(kOneName)));
      break;
    case Shape::kFour:
      take(read_json<size_t>(text, variant_reader(kFourNames)));
      break;
    case Shape::kFast:
      take(read_json<FastOption>(text, read_fast));
      break;
  }
  EXPECT_TRUE(error.has_value()) << text;
  return error.value_or(JsonError{});
}

TEST(JsonReaderTest, FixedMessagesWithPositions) {
  using C = JsonError::Category;
  struct Case {
    Shape shape;
    const char* text;
    const char* message;
    // The first byte of a line is column 1. In {"version":"v7","crc":1} the key fills columns 2 to
    // 10, the colon is 11 and "v7" fills 12 to 15, hence column 15. A missing field shows only at
    // the closing bracket, so the first row points at column 43, the inner brace.
    size_t line, column;
    // In the rows below kData means well-formed JSON that does not fit the target, kSyntax broken
    // JSON and kEof text that stops too soon. 18446744073709551616, one above the largest
    // uint64_t, is kData because its digits are valid JSON.
    C category;
  };
  // The column is that of the last byte of the token at which the fault shows.
  const Case cases[] = {
      {Shape::kFooter, R"({"version":{"major":0,"minor":25,"patch":0},"crc":1})",
       "missing field `index_format_version`", 1, 43, C::kData},
      {Shape::kFooter, R"({"version":[0,25,0,7]})", "missing field `crc`", 1, 22, C::kData},
      {Shape::kFooter, "{\n  \"crc\": 1,\n  \"crc\": 2\n}", "duplicate field `crc`", 3, 7,
       C::kData},
      {Shape::kFooter, R"({"version":"v7","crc":1})",
       "invalid type: string \"v7\", expected struct Version", 1, 15, C::kData},
      {Shape::kFooter, R"([1,2])", "invalid type: integer `1`, expected struct Version", 1, 2,
       C::kData},
      {Shape::kFooter, "{\"crc\":\n  1.5}", "invalid type: floating point `1.5`, expected u32", 2,
       5, C::kData},
      {Shape::kFooter, R"({"crc":-1})", "invalid value: integer `-1`, expected u32", 1, 9,
       C::kData},
      {Shape::kFooter, R"({"crc":4294967296})", "invalid value: integer `4294967296`, expected u32",
       1, 17, C::kData},
      {Shape::kFooter, R"({"version":[0,25,0],"crc":1})",
       "invalid length 3, expected struct Version with 4 elements", 1, 19, C::kData},
      {Shape::kFooter, R"([[0,25,0,7],1,2])",
       "invalid length 3, expected struct Footer with 2 elements", 1, 16, C::kData},
      {Shape::kFooter, R"({"version":[0,25,0,7],"crc":1} x)", "trailing characters", 1, 32,
       C::kSyntax},
      {Shape::kFooter, "{\"version\":[0,25,0,7],\n\"crc\":1", "EOF while parsing an object", 2, 7,
       C::kEof},
      {Shape::kFooter, R"({"crc" 1})", "expected `:`", 1, 8, C::kSyntax},
      {Shape::kFooter, R"({"crc":1,})", "trailing comma", 1, 10, C::kSyntax},
      {Shape::kFooter, R"({"crc":01})", "invalid number", 1, 9, C::kSyntax},
      {Shape::kFooter, R"({"crc":1 "version":2})", "expected `,` or `}`", 1, 10, C::kSyntax},
      {Shape::kFooter, R"({"crc":18446744073709551616})", "number out of range", 1, 27, C::kData},
      {Shape::kSettings, R"({"docstore_compression":"zstd"})",
       "unknown variant `zstd`, expected `none` or `lz4`", 1, 30, C::kData},
      {Shape::kSettings, R"({"docstore_compress_dedicated_thread":"yes"})",
       "invalid type: string \"yes\", expected a boolean", 1, 43, C::kData},
      {Shape::kOne, R"("position")", "unknown variant `position`, expected `basic`", 1, 10,
       C::kData},
      {Shape::kFour, R"( "minutes")",
       "unknown variant `minutes`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`",
       1, 10, C::kData},
      {Shape::kFour, "5", "invalid value: integer `5`, expected variant index 0 <= i < 4", 1, 1,
       C::kData},
      {Shape::kFour, "-1", "invalid value: integer `-1`, expected variant index 0 <= i < 4", 1, 2,
       C::kData},
      {Shape::kFour, "null", "invalid type: null, expected variant identifier", 1, 4, C::kData},
      {Shape::kFast, R"("raw")",
       "data did not match any variant of untagged enum "
       "FastFieldTextOptions",
       1, 5, C::kData},
      {Shape::kFast, R"({"tokenizer": "raw"})",
       "data did not match any variant of untagged enum FastFieldTextOptions", 1, 20, C::kData},
      {Shape::kFast, R"({"with_tokenizer": "raw")", "EOF while parsing an object", 1, 24, C::kEof},
  };
  for (const Case& c : cases) {
    const JsonError e = read_error(c.shape, c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
    EXPECT_EQ(e.category, c.category) << c.text;
  }
}

TEST(JsonReaderTest, ErrorTexts) {
  const JsonError e = read_error(Shape::kFooter, R"({"version":"v7","crc":1})");
  EXPECT_EQ(e.display(),
            "invalid type: string \"v7\", expected struct Version at line 1 column 15");
  EXPECT_EQ(e.debug(),
            "Error(\"invalid type: string \\\"v7\\\", expected struct Version\", line: 1, "
            "column: 15)");
  // No byte has been read, so the column is 0, while the line still starts at 1.
  EXPECT_EQ(read_error(Shape::kFooter, "").debug(),
            "Error(\"EOF while parsing a value\", line: 1, column: 0)");
}

TEST(JsonReaderTest, RecordFormsReadTheSame) {
  // The forms differ in member order, whitespace, unknown members and the mix of arrays and
  // objects. The string "}]" in the second one would end the skipped member too early if brackets
  // inside strings were counted.
  const Footer expected{{0, 25, 0, 7}, 891568578};
  const char* forms[] = {
      R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":891568578})",
      R"( { "crc" : 891568578, "extra": {"deep": [1, {"x": null}], "s": "}]"},
            "version": {"index_format_version": 7, "patch": 0, "minor": 25, "major": 0} } )",
      R"([[0, 25, 0, 7], 891568578])",
      R"([{"major":0,"minor":25,"patch":0,"index_format_version":7}, 891568578])",
      // A repeated member that the record does not know is skipped like any other.
      R"({"x":1,"x":"again","version":[0,25,0,7],"crc":891568578})",
  };
  for (const char* text : forms) {
    auto footer = read_json<Footer>(text, read_footer);
    ASSERT_TRUE(footer.has_value()) << text << ": " << footer.error().display();
    EXPECT_EQ(*footer, expected) << text;
  }
}

TEST(JsonReaderTest, OptionalMembersAndSeenMask) {
  // With no member present the callback is not called at all, so the result is the struct's own
  // defaults.
  EXPECT_EQ(read_json<Settings>("{}", read_settings).value(), Settings{});
  // The number 0 selects a compressor by index, the same as "none". The absent flag keeps its
  // default true.
  EXPECT_EQ(
      read_json<Settings>(R"({"docstore_blocksize":8,"docstore_compression":0})", read_settings)
          .value(),
      (Settings{0, true, 8}));
  // An array must still hold every member.
  EXPECT_EQ(read_json<Settings>(R"(["none",false,8])", read_settings).value(),
            (Settings{0, false, 8}));
  // Being optional does not help in an array, where position alone tells the members apart: one
  // element of three is a length error.
  EXPECT_EQ(read_json<Settings>(R"(["none"])", read_settings).error().message,
            "invalid length 1, expected struct IndexSettings with 3 elements");

  JsonReader r(R"({"docstore_blocksize": 8})");
  Settings s;
  uint64_t seen = 0;
  ASSERT_TRUE(
      r.read_record(kSettingsRecord, [&](size_t) { return r.read_usize(s.blocksize); }, &seen));
  // Bit i is set when member i was present. docstore_blocksize is member 2, so the mask is 1 << 2.
  // This tells an absent member from one given with its default value.
  EXPECT_EQ(seen, 0b100u);
}

TEST(JsonReaderTest, UntaggedAndDeferredMembers) {
  FastOption fast = read_json<FastOption>(" true ", read_fast).value();
  EXPECT_TRUE(fast.enabled);
  fast = read_json<FastOption>(R"({"with_tokenizer":"raw"})", read_fast).value();
  EXPECT_EQ(fast.tokenizer, "raw");

  // A member whose reading depends on one that may come later: keep its mark, read it after.
  static constexpr JsonMember members[] = {{"name"}, {"type"}, {"options"}};
  static constexpr JsonRecord entry{"struct FieldEntry", members};
  static constexpr std::string_view types[] = {"text", "u64"};
  // Returns "name:options" or the error text, so one string comparison covers both success and
  // failure.
  auto read_entry = [&](std::string_view text) {
    JsonReader r(text);
    std::string name;
    size_t type = 0;
    JsonReader::Mark options;
    std::string seen_options;
    bool ok = r.read_record(entry, [&](size_t m) {
      if (m == 0) return r.read_string(name);
      if (m == 1) return r.read_variant(types, type);
      // The mark is taken before the skip, while the reader still stands at the value. The skip
      // then moves on to the next member and accepts a value of the wrong type, which shows up
      // only in the second read.
      options = r.mark();
      return r.skip_value();
    });
    // By now type is final, whatever the member order was. The && keeps the first failure: after
    // one, neither this read nor finish() runs, and error() still describes it.
    ok = ok && r.read_at(options, [&] {
      bool flag = false;
      if (type == 0) return r.read_string(seen_options);
      if (!r.read_bool(flag)) return false;
      seen_options = flag ? "on" : "off";
      return true;
    });
    ok = ok && r.finish();
    return ok ? name + ":" + seen_options : r.error().display();
  };
  EXPECT_EQ(read_entry(R"({"options": true, "type": "u64", "name": "n"})"), "n:on");
  EXPECT_EQ(read_entry(R"({"name": "t", "options": "x", "type": 0})"), "t:x");
  // The fault is found in the second read yet placed at the value itself: {"options": takes
  // columns 1 to 11, the blank is 12 and the 1 is column 13.
  EXPECT_EQ(read_entry(R"({"options": 1, "type": "u64", "name": "n"})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 13");
}

TEST(JsonReaderTest, ScalarsAndStrings) {
  auto u64 = read_json<uint64_t>("18446744073709551615",
                                 [](JsonReader& r, uint64_t& v) { return r.read_u64(v); });
  EXPECT_EQ(u64.value(), std::numeric_limits<uint64_t>::max());
  auto i64 = [](std::string_view text) {
    return read_json<int64_t>(text, [](JsonReader& r, int64_t& v) { return r.read_i64(v); });
  };
  EXPECT_EQ(i64("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  // This is 2^63, one above the largest int64_t. It still fits a uint64_t, so the error is about
  // the target type and not "number out of range".
  EXPECT_EQ(i64("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  auto f64 = [](std::string_view text) {
    return read_json<double>(text, [](JsonReader& r, double& v) { return r.read_f64(v); });
  };
  EXPECT_EQ(f64("-1.25e2").value(), -125.0);
  EXPECT_EQ(f64("1e999").error().message, "number out of range");
  // Too small a magnitude becomes zero and is no error, unlike the overflows around it. -0.0
  // equals 0.0, so the sign is not tested.
  EXPECT_EQ(f64("-0.000001e-999").value(), 0.0);
  EXPECT_EQ(f64("-12e400").error().message, "number out of range");
  // A digit has to follow the point, and the text stops before one, so this counts as an early
  // end.
  EXPECT_EQ(f64("1.").error().message, "EOF while parsing a value");

  auto str = [](std::string_view text) {
    return read_json<std::string>(text,
                                  [](JsonReader& r, std::string& v) { return r.read_string(v); });
  };
  EXPECT_EQ(str(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")").value(),
            "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(str("\"caf\xc3\xa9\"").value(), "caf\xc3\xa9");
  struct Bad {
    const char* text;
    const char* message;
  };
  // The first text has a lead byte with no continuation byte. ed a0 80 would decode to U+D800, and
  // c0 af is a two-byte spelling of "/", which UTF-8 allows only as one byte.
  const Bad bad[] = {
      {"\"\xc3\"", "invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point"},      // overlong
      {R"("\ud83d")", "lone leading surrogate in hex escape"},
      {R"("\ude00")", "lone trailing surrogate in hex escape"},
      {R"("\x")", "invalid escape"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"("abc)", "EOF while parsing a string"},
      {"5", "invalid type: integer `5`, expected a string"},
  };
  for (const Bad& b : bad) EXPECT_EQ(str(b.text).error().message, b.message) << b.text;
  // f4 90 80 80 would decode to U+110000, one past the limit; the next line holds the last code
  // point, U+10FFFF.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
}

TEST(JsonReaderTest, CutAndDamagedTextsFailCleanly) {
  // The sample has line breaks, a nested record, an unknown member, an escape, a raw two-byte
  // character and literals, so the cuts and changes below land inside many kinds of token.
  const std::string text =
      "{\n  \"version\": {\"major\": 0, \"minor\": 25, \"patch\": 0,\n"
      "  \"index_format_version\": 7},\n"
      "  \"crc\": 891568578, \"x\": [\"a\\u00e9\xc3\xa9\\n\", -1.5e3, true, null, {}]\n}";
  ASSERT_TRUE(read_json<Footer>(text, read_footer).has_value());
  // Every strict prefix ends inside the value: an early end, located at the end of the text.
  for (size_t len = 0; len < text.size(); ++len) {
    const std::string_view cut = std::string_view(text).substr(0, len);
    auto footer = read_json<Footer>(cut, read_footer);
    ASSERT_FALSE(footer.has_value()) << cut;
    const JsonError& e = footer.error();
    EXPECT_TRUE(e.is_eof()) << cut << " -> " << e.display();
    const size_t newlines = static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
    const size_t line_start = cut.rfind('\n') == std::string_view::npos ? 0 : cut.rfind('\n') + 1;
    EXPECT_EQ(e.line, newlines + 1) << cut;
    EXPECT_EQ(e.column, len - line_start) << cut;
  }
  // Any damaged byte gives a value or an error, never a crash or a read past the text.
  for (size_t i = 0; i < text.size(); ++i) {
    // Brackets, quotes and separators upset the structure, digits, signs and e the numbers, and ff
    // and 80 the UTF-8. Where the new byte equals the old one the text still parses, so a value is
    // accepted too.
    for (char c : {'\0', '"', '}', ']', ',', ':', '\\', '1', '-', 'e', '\xff', '\x80'}) {
      std::string damaged = text;
      damaged[i] = c;
      auto footer = read_json<Footer>(damaged, read_footer);
      if (!footer.has_value()) {
        EXPECT_FALSE(footer.error().message.empty());
      }
    }
  }
}

TEST(JsonReaderTest, DeepNestingIsRefused) {
  // The nesting sits in a member the record does not know, so the limit must hold while skipping
  // as well. The brackets are balanced, and the absent version would show only at the final brace,
  // which is not reached.
  std::string text = "{\"crc\":1,\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(read_error(Shape::kFooter, text).message, "recursion limit exceeded");
}

TEST(JsonWriterTest, PrettyNestedSample) {
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("index_settings").begin_object();
  w.key("docstore_compression").string("lz4");
  w.key("docstore_compress_dedicated_thread").boolean(false);
  w.key("docstore_blocksize").u64(16384);
  w.end_object();
  w.key("segments").begin_array();
  w.begin_object().key("segment_id").string("1a2b3c4d-0000-4000-8000-00000000000a");
  w.key("max_doc").u64(3).key("deletes").null().end_object();
  w.begin_object().key("segment_id").string("1a2b3c4d-0000-4000-8000-00000000000b");
  w.key("max_doc").u64(5).key("deletes").begin_object();
  w.key("num_deleted_docs").u64(1).key("opstamp").u64(9).end_object();
  w.end_object();
  w.end_array();
  w.key("schema").begin_array().begin_object();
  w.key("name").string("id").key("type").string("text").key("options").begin_object();
  w.key("indexing").null().key("stored").boolean(true).key("fast").boolean(false);
  w.end_object().end_object().end_array();
  w.key("empty").begin_array().end_array();
  w.key("empty_object").begin_object().end_object();
  // f64(2) prints 2.0 where an integer would print 2, so the output still shows which kind of
  // number was written.
  w.key("numbers").begin_array().i64(-3).f64(0.5).f64(2).end_array();
  w.key("payload").string("say \"hi\"\n");
  w.end_object();
  const std::string expected = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 16384
  },
  "segments": [
    {
      "segment_id": "1a2b3c4d-0000-4000-8000-00000000000a",
      "max_doc": 3,
      "deletes": null
    },
    {
      "segment_id": "1a2b3c4d-0000-4000-8000-00000000000b",
      "max_doc": 5,
      "deletes": {
        "num_deleted_docs": 1,
        "opstamp": 9
      }
    }
  ],
  "schema": [
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": null,
        "stored": true,
        "fast": false
      }
    }
  ],
  "empty": [],
  "empty_object": {},
  "numbers": [
    -3,
    0.5,
    2.0
  ],
  "payload": "say \"hi\"\n"
})";
  EXPECT_EQ(w.take(), expected);
}

TEST(JsonWriterTest, CompactFormAndRoundTrip) {
  const Footer footer{{0, 25, 0, 7}, 891568578};
  JsonWriter w;
  write_footer(w, footer);
  const std::string text = w.take();
  EXPECT_EQ(text, R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},)"
                  R"("crc":891568578})");
  EXPECT_EQ(text.size(), 85u);
  EXPECT_EQ(read_json<Footer>(text, read_footer).value(), footer);

  JsonWriter s;
  s.begin_array().string(std::string("q\"b\\s\x01\x1f\t\xc3\xa9", 10)).end_array();
  EXPECT_EQ(s.take(), "[\"q\\\"b\\\\s\\u0001\\u001f\\t\xc3\xa9\"]");
  JsonWriter e;
  e.begin_array().end_array();
  EXPECT_EQ(e.take(), "[]");
}

}  // namespace
}  // namespace brennox::common
