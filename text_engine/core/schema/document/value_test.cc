/*
 * Checks the conversion of JSON to OwnedValue, the parsing of RFC 3339 instants, and what a view
 * borrows or copies. The first two tests run tables of cases and print the failing text with each
 * message. The third builds values directly and reads them back through Value and ReferenceValue.
 */
#include "text_engine/core/schema/document/value.h"

#include <gtest/gtest.h>

namespace brennox::schema::document {
namespace {

using common::DateTime;

TEST(OwnedValueTest, JsonConversion) {
  struct Case {
    const char* json;
    // The C++ type of each initializer picks the expected kind through the implicit constructors,
    // and equality compares kinds too. So 1.0 must come back as F64, and 9223372036854775808, one
    // past the int64_t maximum, as U64.
    OwnedValue want;
  } cases[] = {
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"9223372036854775808", uint64_t{9223372036854775808u}},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"-1", int64_t{-1}},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"null", OwnedValue()},
      {"true", true},
      {R"("2020-01-01T00:00:00Z")", DateTime::from_timestamp_nanos(1577836800000000000)},
      {R"("2020-01-01T00:00:00+01:00")", DateTime::from_timestamp_nanos(1577833200000000000)},
      {R"("2020-01-01")", "2020-01-01"},
      {R"("x2020-01-01T00:00:00Z")", "x2020-01-01T00:00:00Z"},
      {R"("")", ""},
      {R"(["1", [], {}])", OwnedValue::Array{"1", OwnedValue::Array{}, OwnedValue::Object{}}},
      {R"({"b": 1, "a": {"z": null, "b": 2, "z": false}})",
       OwnedValue::Object{{"a", OwnedValue::Object{{"b", int64_t{2}}, {"z", false}}},
                          {"b", int64_t{1}}}},
      // Keys order by bytes: "Z" (0x5A) < "a" < "é" (0xC3 ..).
      {R"({"é": 1, "a": 2, "Z": 3})",
       OwnedValue::Object{{"Z", int64_t{3}}, {"a", int64_t{2}}, {"\xC3\xA9", int64_t{1}}}},
  };
  for (const Case& c : cases) {
    auto got = OwnedValue::from_json(c.json);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
  EXPECT_FALSE(OwnedValue::from_json("{"));
  // One complete value followed by more text fails, because from_json must consume the whole text.
  EXPECT_FALSE(OwnedValue::from_json("1 2"));
}

TEST(OwnedValueTest, Rfc3339) {
  struct Case {
    const char* text;
    // Nanoseconds since 1970 in UTC, or nullopt where the text must be rejected. An offset is
    // subtracted: 12:00 at -00:30 is 12:30 UTC, which gives 951827400 seconds.
    std::optional<int64_t> nanos;
  } cases[] = {
      {"1970-01-01T00:00:01Z", 1'000'000'000},
      {"1970-01-01t00:00:00.5z", 500'000'000},
      {"1970-01-01T00:00:00.1234567891Z", 123'456'789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T12:00:00-00:30", 951'827'400'000'000'000},
      {"2262-04-11T23:47:16.854775807Z", 9223372036854775807},
      {"1677-09-21T00:12:43.145224192Z", -9223372036854775807 - 1},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},  // past the range of DateTime
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2020-13-01T00:00:00Z", std::nullopt},
      {"2020-01-01T24:00:00Z", std::nullopt},
      {"2020-01-01T23:59:60Z", std::nullopt},
      {"2020-01-01 00:00:00Z", std::nullopt},
      {"2020-01-01T00:00:00", std::nullopt},
      {"2020-01-01T00:00:00.Z", std::nullopt},
      {"2020-01-01T00:00:00+0100", std::nullopt},
      {"2020-01-01T00:00:00Z ", std::nullopt},
      {"20-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_rfc3339(c.text);
    // Presence is compared first, so that c.nanos is dereferenced only when it holds a number.
    ASSERT_EQ(got.has_value(), c.nanos.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->into_timestamp_nanos(), *c.nanos) << c.text;
    }
  }
}

TEST(OwnedValueTest, ViewsBorrowExceptPreTokenized) {
  // Optional because ReferenceValue has no default constructor and the view must outlive the block
  // below.
  std::optional<ReferenceValue> view;
  {
    OwnedValue v(PreTokenizedString{"t", {tokenizer_api::Token{0, 1, 0, "t", 1}}});
    view = Value(v).as_value();
  }
  // The copy in the view outlives the value.
  EXPECT_EQ(std::get<PreTokenizedString>(view->leaf()).tokens.at(0).text, "t");

  // Building the object directly keeps both "k" entries, whereas reading JSON would keep only the
  // last.
  OwnedValue object(OwnedValue::Object{{"k", int64_t{1}}, {"k", int64_t{2}}});
  ReferenceValue ov = Value(object).as_value();
  ASSERT_TRUE(ov.is_object());
  std::vector<int64_t> seen;
  // object() returns a reference to the iterator inside ov, so each next() call moves that one
  // iterator on.
  while (auto e = ov.object().next()) {
    EXPECT_EQ(e->first, "k");
    seen.push_back(std::get<int64_t>(e->second.as_value().leaf()));
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Value::text("plain").as_str(), "plain");
  EXPECT_EQ(Value(OwnedValue(int64_t{1})).as_str(), std::nullopt);
}

}  // namespace
}  // namespace brennox::schema::document
