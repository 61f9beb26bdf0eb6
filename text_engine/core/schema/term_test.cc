/*
 * Checks a term's byte form, its ordering, its editing methods and its debug text. A term is one
 * byte string: the field number in four big-endian bytes, one type code, then the value. The tests
 * build terms through the factory methods and compare them with literal bytes, with each other, or
 * with the text debug_string returns. Numbers and dates are encoded so that byte order equals
 * value order, which is why the ordering test can compare raw bytes without decoding them.
 */
#include "text_engine/core/schema/term.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/common/check.h"

namespace brennox::schema {
namespace {

using namespace std::string_literals;

// Expected byte strings are written in this form, uppercase pairs with one space between them, so
// a mismatch can be read byte by byte. Empty input gives an empty string.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // char may be signed, and a negative value shifted right by four would index outside the digit
    // table. As an unsigned byte, 0xBF splits into 11 and 15 and prints as BF.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

TEST(TermTest, ByteForms) {
  Ipv6Addr ip;
  ip.octets[0] = 0x20;
  ip.octets[1] = 0x01;
  ip.octets[15] = 0x09;
  struct Case {
    Term term;
    const char* bytes;
  };
  // Signed integers are stored with the sign bit flipped: the minimum becomes all zeros, -1
  // becomes 7F FF .. FF and 0 becomes 80 00 .. 00. Dates, as nanoseconds, follow the same rule.
  // The float 1.0 has the bits 3F F0 .. and only gains the sign bit, giving BF F0 .., while -1.0
  // has BF F0 .. and is inverted whole, giving 40 0F FF ... JSON path segments are joined by 01
  // and closed by 00, so an empty path is a lone 00.
  const Case cases[] = {
      {Term::from_field_u64(Field(1), 1), "00 00 00 01 75 00 00 00 00 00 00 00 01"},
      {Term::from_field_i64(Field(0), std::numeric_limits<int64_t>::min()),
       "00 00 00 00 69 00 00 00 00 00 00 00 00"},
      {Term::from_field_i64(Field(0), -1), "00 00 00 00 69 7F FF FF FF FF FF FF FF"},
      {Term::from_field_i64(Field(0), 0), "00 00 00 00 69 80 00 00 00 00 00 00 00"},
      {Term::from_field_bool(Field(2), true), "00 00 00 02 6F 00 00 00 00 00 00 00 01"},
      {Term::from_field_f64(Field(0), 1.0), "00 00 00 00 66 BF F0 00 00 00 00 00 00"},
      {Term::from_field_f64(Field(0), -1.0), "00 00 00 00 66 40 0F FF FF FF FF FF FF"},
      {Term::from_field_date(Field(0x01020304), common::DateTime::from_timestamp_nanos(-1)),
       "01 02 03 04 64 7F FF FF FF FF FF FF FF"},
      {Term::from_field_ip_addr(Field(3), ip),
       "00 00 00 03 70 20 01 00 00 00 00 00 00 00 00 00 00 00 00 00 09"},
      {Term::with_bytes_and_field_and_payload(Type::kStr, Field(1), "ab"), "00 00 00 01 73 61 62"},
      {Term::from_field_json_path(Field(0), "", false), "00 00 00 00 6A 00"},
      {Term::from_field_json_path(Field(0), "a.b", false), "00 00 00 00 6A 61 01 62 00"},
      // An escaped dot is one segment, split only with expand-dots.
      {Term::from_field_json_path(Field(0), R"(a\.b)", false), "00 00 00 00 6A 61 2E 62 00"},
      {Term::from_field_json_path(Field(0), R"(a\.b)", true), "00 00 00 00 6A 61 01 62 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(c.term.as_slice()), c.bytes) << *c.term.debug_string();
  }
}

TEST(TermTest, ValuesSortByTheirBytes) {
  auto date_term = [](int64_t nanos) {
    return Term::from_field_date_for_search(Field(0),
                                            common::DateTime::from_timestamp_nanos(nanos));
  };
  // The search form cuts a date to whole seconds towards zero: 1.999999999 s shares a term with 1
  // s, -0.999999999 s with 0, and -1.5 s with -1 s. Rounding down would have sent -1.5 s to -2 s.
  EXPECT_EQ(date_term(1'999'999'999), date_term(1'000'000'000));
  EXPECT_EQ(date_term(-999'999'999), date_term(0));
  EXPECT_EQ(date_term(-1'500'000'000), date_term(-1'000'000'000));
  // from_field_date keeps the single nanosecond, while the search form cuts it to 0, so the two
  // terms must differ.
  EXPECT_NE(Term::from_field_date(Field(0), common::DateTime::from_timestamp_nanos(1)),
            date_term(1));

  // Neighbours must be strictly ascending once encoded. -0.0 and 0.0 are equal as doubles, yet
  // they encode as 7F FF .. FF and 80 00 .. 00, one step apart; 5e-324, the smallest positive
  // double, is one step further.
  const double floats[] = {
      -std::numeric_limits<double>::infinity(), -1e300, -1.0, -0.0, 0.0, 5e-324, 1.0, 1e300,
      std::numeric_limits<double>::infinity()};
  for (size_t i = 1; i < std::size(floats); ++i) {
    EXPECT_LT(Term::from_field_f64(Field(0), floats[i - 1]).as_slice(),
              Term::from_field_f64(Field(0), floats[i]).as_slice())
        << floats[i - 1] << " " << floats[i];
    // Bits are compared because -0.0 == 0.0 holds for doubles, so a sign lost in the round trip
    // would go unnoticed.
    EXPECT_EQ(std::bit_cast<uint64_t>(u64_to_f64(f64_to_u64(floats[i]))),
              std::bit_cast<uint64_t>(floats[i]));
  }
  const int64_t ints[] = {std::numeric_limits<int64_t>::min(), -2, -1, 0, 1,
                          std::numeric_limits<int64_t>::max()};
  for (size_t i = 1; i < std::size(ints); ++i) {
    EXPECT_LT(Term::from_field_i64(Field(0), ints[i - 1]), Term::from_field_i64(Field(0), ints[i]));
  }
}

TEST(TermTest, Operations) {
  // 258 is 0x0102, so the field fills two different bytes and a wrong byte order would show.
  Term term = Term::from_field_json_path(Field(258), "a", false);
  term.append_type_and_fast_value(int64_t{-5});
  EXPECT_EQ(term.field(), Field(258));
  EXPECT_EQ(term.typ(), Type::kJson);
  // The path and its closing 00 come first, then the code i, then -5 with its sign bit flipped, 7F
  // FF .. FB. The s suffix keeps the embedded zeros; a plain literal would be cut at the first
  // one.
  EXPECT_EQ(term.serialized_value_bytes(), "a\0i\x7f\xff\xff\xff\xff\xff\xff\xfb"s);
  EXPECT_EQ(term.value().typ(), Type::kJson);

  // Clearing drops the path and the value but keeps the field, so the four field bytes and the new
  // type code remain, ready for append_bytes.
  term.clear_with_type(Type::kStr);
  EXPECT_EQ(term.as_slice(), "\0\0\x01\x02s"s);
  term.append_bytes("hello");
  EXPECT_EQ(term, Term::with_bytes_and_field_and_payload(Type::kStr, Field(258), "hello"));

  Term json = Term::from_field_json_path(Field(0), "x", false);
  json.append_type_and_fast_value(uint64_t{7});
  EXPECT_EQ(json.serialized_value_bytes(), "x\0u\0\0\0\0\0\0\0\x07"s);

  // The fifth byte, z, is no known type code, and neither is the Q that opens the bare value bytes
  // below.
  EXPECT_THROW(Term::wrap("\0\0\0\0z"s).typ(), kovadb::AssertionFailure);
  try {
    (void)ValueBytes("Q").typ();
    // Reached only when typ returned instead of throwing.
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "The term has an invalid type code");
  }
}

TEST(TermTest, DebugText) {
  Term json = Term::from_field_json_path(Field(0), "a.b", false);
  json.append_type_and_fast_value(int64_t{-5});
  Term json_str = Term::from_field_json_path(Field(1), "k", false);
  // The first appended byte, s, is the type code of the value inside the JSON term; the value
  // itself is v with its quotes, which the debug text escapes.
  json_str.append_bytes("s\"v\"");
  Ipv6Addr mapped;
  // Ten zero bytes followed by FF FF mark an IPv4-mapped address, so the last four bytes print in
  // dotted form as 10.0.0.1.
  mapped.octets[10] = mapped.octets[11] = 0xff;
  mapped.octets[12] = 10;
  mapped.octets[15] = 1;
  Ipv6Addr ip;
  ip.octets[0] = 0x20;
  ip.octets[1] = 0x01;
  ip.octets[2] = 0x0d;
  ip.octets[3] = 0xb8;
  ip.octets[15] = 1;
  struct Case {
    Term term;
    const char* text;
  };
  // A value that cannot be decoded prints as nothing after its type: a U64 with four bytes instead
  // of eight, a Str that is not UTF-8, a Json without the 00 that ends its path. The zero byte
  // inside a facet prints as a slash.
  const Case cases[] = {
      {Term::from_field_u64(Field(2), 42), "Term(field=2, type=U64, 42)"},
      {json, "Term(field=0, type=Json, path=a.b, type=I64, -5)"},
      {json_str, R"(Term(field=1, type=Json, path=k, type=Str, "\"v\""))"},
      {Term::wrap("\0\0\0\x01u\0\0\0\x01"s), "Term(field=1, type=U64, )"},
      {Term::from_field_bool(Field(0), true), "Term(field=0, type=Bool, true)"},
      {Term::from_field_f64(Field(0), -1.5), "Term(field=0, type=F64, -1.5)"},
      {Term::from_field_f64(Field(0), 3.0), "Term(field=0, type=F64, 3.0)"},
      {Term::from_field_f64(Field(0), 1e20), "Term(field=0, type=F64, 1e20)"},
      {Term::from_field_f64(Field(0), 2.5e-7), "Term(field=0, type=F64, 2.5e-7)"},
      {Term::from_field_date(Field(0), common::DateTime::from_timestamp_nanos(1'500'000'000)),
       "Term(field=0, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::from_field_ip_addr(Field(0), mapped), "Term(field=0, type=IpAddr, ::ffff:10.0.0.1)"},
      {Term::from_field_ip_addr(Field(0), ip), "Term(field=0, type=IpAddr, 2001:db8::1)"},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr{}), "Term(field=0, type=IpAddr, ::)"},
      {Term::with_bytes_and_field_and_payload(Type::kBytes, Field(0), "\x01\xff"),
       "Term(field=0, type=Bytes, [1, 255])"},
      {Term::with_bytes_and_field_and_payload(Type::kStr, Field(0), "\xff"),
       "Term(field=0, type=Str, )"},
      {Term::with_bytes_and_field_and_payload(Type::kFacet, Field(0), "a\0b"s),
       "Term(field=0, type=Facet, Facet(/a/b))"},
      {Term::with_bytes_and_field_and_payload(Type::kJson, Field(0), "nopath"),
       "Term(field=0, type=Json, )"},
  };
  for (const Case& c : cases) {
    // A failed format becomes a text that no case expects, so it is reported as a mismatch and the
    // loop goes on.
    EXPECT_EQ(c.term.debug_string().value_or("<failed>"), c.text);
  }
  // A JSON path that is not UTF-8 makes the formatting fail.
  EXPECT_FALSE(Term::with_bytes_and_field_and_payload(Type::kJson, Field(0), "\xff\0u"s)
                   .debug_string()
                   .has_value());
}

}  // namespace
}  // namespace brennox::schema
