/*
 * Pins the stored form with hand-written bytes and checks that reading and writing undo each
 * other. The helpers work at two levels: write and read_all handle whole documents with their
 * count and field ids, value_bytes and read_one handle a single value. Expected bytes are spelled
 * out instead of computed, so a layout change made on both sides at once still fails here. Later
 * tests feed crafted, cut and randomly altered bytes and expect an error or a loadable document.
 */
#include "text_engine/core/schema/document/stored_document.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace brennox::schema::document {
namespace {

using Bytes8 = std::vector<uint8_t>;
using tokenizer_api::Token;

Bytes8 write(const CompactDoc& doc) {
  Bytes8 out;
  StoredDocumentWriter writer(out);
  EXPECT_TRUE(writer.write_document(doc, [](FieldId) { return true; }));
  return out;
}

// Every stored pair of `bytes`, or the display text of the error.
kovadb::Result<std::vector<std::pair<FieldId, OwnedValue>>, std::string> read_all(
    const Bytes8& bytes, uint32_t version = kStoreVersion) {
  auto reader = StoredDocumentReader::from_reader(bytes, version);
  if (!reader) return kovadb::unexpected(reader.error().display());
  std::vector<std::pair<FieldId, OwnedValue>> out;
  while (true) {
    auto next = reader->next_field_value();
    if (!next) return kovadb::unexpected(next.error().display());
    if (!next.value()) return out;
    out.push_back(std::move(*next.value()));
  }
}

OwnedValue read_one(const Bytes8& value_bytes, uint32_t version = kStoreVersion) {
  common::Bytes r(value_bytes);
  auto v = deserialize_owned_value(r, version);
  EXPECT_TRUE(v) << v.error().display();
  return v ? std::move(v).value() : OwnedValue();
}

// Skips the document framing, so a pre-tokenized text written through here keeps its tokens.
Bytes8 value_bytes(const OwnedValue& v) {
  Bytes8 out;
  EXPECT_TRUE(BinaryValueSerializer(out).serialize_value(Value(v).as_value()));
  return out;
}

TEST(StoredDocumentTest, WorkedExampleByteForByte) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_text(0, "hi"));
  ASSERT_TRUE(
      doc.push_field_value(3, OwnedValue(OwnedValue::Array{uint64_t{1}, OwnedValue(), true})));
  ASSERT_TRUE(doc.push_field_value(5, OwnedValue(OwnedValue::Object{{"k", int64_t{-2}}})));
  // The count takes 1 byte and each field starts with a 4-byte id. Field 0 adds 4 bytes for the
  // string, field 3 adds 14 (array header 2, u64 9, null 1, bool 2) and field 5 adds 14 (object
  // header 2, key 3, i64 9): 1 + 8 + 18 + 18 = 45.
  const Bytes8 want = {0x83, 0,    0,    0,    0,    0x00, 0x82, 0x68, 0x69, 3,    0,    0,
                       0,    0x0C, 0x83, 0x01, 1,    0,    0,    0,    0,    0,    0,    0,
                       0x0B, 0x09, 0x01, 5,    0,    0,    0,    0x0D, 0x82, 0x00, 0x81, 0x6B,
                       0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(want.size(), 45u);
  EXPECT_EQ(write(doc), want);

  auto loaded = load_stored_document(want, kStoreVersion);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Compares the in-memory buffers too, so loading must rebuild the same internal layout and not
  // just equal values.
  EXPECT_EQ(loaded->value_bytes(), doc.value_bytes());
  EXPECT_EQ(write(*loaded), want);

  // The adapter's document: only "id" (field 0) is stored.
  CompactDoc adapter;
  ASSERT_TRUE(adapter.add_text(0, "abc"));
  ASSERT_TRUE(adapter.add_text(1, "some long text"));
  Bytes8 out;
  ASSERT_TRUE(StoredDocumentWriter(out).write_document(adapter, [](FieldId f) { return f == 0; }));
  EXPECT_EQ(out, (Bytes8{0x81, 0, 0, 0, 0, 0x00, 0x83, 'a', 'b', 'c'}));
  auto back = load_stored_document(out, kStoreVersion);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_first(0)->as_str(), "abc");

  // A stored-field test that answers differently on the second pass trips the count check.
  int calls = 0;
  // The writer appends, so a reused buffer has to be emptied. Calls 1 and 2 come from the counting
  // pass and are accepted; calls 3 and 4 come from the writing pass and are refused, hence 2
  // expected and 0 got.
  out.clear();
  auto mismatch =
      StoredDocumentWriter(out).write_document(adapter, [&](FieldId) { return ++calls <= 2; });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 0 "
            "entries");

  CompactDoc none;
  ASSERT_TRUE(none.add_text(2, "x"));
  out.clear();
  ASSERT_TRUE(StoredDocumentWriter(out).write_document(none, [](FieldId) { return false; }));
  EXPECT_EQ(out, Bytes8{0x80});
}

TEST(StoredDocumentTest, ValueEncodings) {
  IpAddrOctets ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1};
  struct Case {
    OwnedValue value;
    Bytes8 bytes;
  } cases[] = {
      {common::DateTime::from_timestamp_nanos(1'000'000'000),
       {5, 0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}},
      {ip, {0x0A, 0x01, 0x00, 0xA8, 0xC0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1.0, {6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {-1.0, {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {0.0, {6, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {-0.0, {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"", {0, 0x80}},
      {OwnedValue::Array{}, {0x0C, 0x80}},
      {OwnedValue::Object{}, {0x0D, 0x80}},
      {false, {9, 0}},
      {Facet::from_encoded_string(std::string("a\0b", 3)), {3, 0x83, 'a', 0, 'b'}},
      {std::vector<uint8_t>{1, 2}, {4, 0x82, 1, 2}},
      {OwnedValue::Array{PreTokenizedString{"", {}}},
       [] {
         // The text below is 23 characters long, 17 in hex, and with the end bit the length byte
         // is 97. Before it come the array code, count 1, code 7 and extended code 0.
         Bytes8 b{0x0C, 0x81, 7, 0, 0x97};
         const std::string json = R"({"text":"","tokens":[]})";
         b.insert(b.end(), json.begin(), json.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // Writing and reading are checked apart, so the same mistake in both can't cancel out. Zero
    // and negative zero are told apart because OwnedValue compares doubles by their bits.
    EXPECT_EQ(value_bytes(c.value), c.bytes);
    EXPECT_EQ(read_one(c.bytes), c.value);
  }
  Bytes8 long_text = value_bytes(std::string(128, 'x'));
  // Lengths go out in groups of 7 bits, lowest first, with the top bit set on the last. 128 is 0
  // in the low group and 1 in the next, giving 00 81 after the type code 0.
  EXPECT_EQ(Bytes8(long_text.begin(), long_text.begin() + 3), (Bytes8{0, 0x00, 0x81}));

  // Dates of store version 1 are microseconds.
  EXPECT_EQ(read_one({5, 1, 0, 0, 0, 0, 0, 0, 0}, 1),
            OwnedValue(common::DateTime::from_timestamp_nanos(1000)));
  EXPECT_EQ(read_one({5, 1, 0, 0, 0, 0, 0, 0, 0}, 2),
            OwnedValue(common::DateTime::from_timestamp_nanos(1)));
}

// One value is stored twice: directly as a field, where it comes back as plain text, and inside an
// array, where its tokens survive.
TEST(StoredDocumentTest, PreTokenizedTopLevelKeepsOnlyItsText) {
  PreTokenizedString pre{"Hi there", {Token{0, 2, 0, "hi", 1}}};
  CompactDoc doc;
  ASSERT_TRUE(doc.push_field_value(0, OwnedValue(pre)));
  ASSERT_TRUE(doc.push_field_value(1, OwnedValue(OwnedValue::Array{pre})));
  auto pairs = read_all(write(doc));
  ASSERT_TRUE(pairs) << pairs.error();
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].second, OwnedValue("Hi there"));
  EXPECT_EQ((*pairs)[1].second, OwnedValue(OwnedValue::Array{pre}));
}

TEST(StoredDocumentTest, JsonObjectCodeIsSortedAndDeduplicated) {
  const std::string json = " \n{\"b\": 1, \"a\": \"2020-01-01T00:00:00Z\", \"b\": -1}";
  // Built by hand because the writer does not emit code 8. The count is 2, then come field id 0
  // and the code; the JSON starts with blanks that the reader must step over.
  Bytes8 bytes{0x82, 0, 0, 0, 0, 8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  // A second field right after the object; its id 32 starts with a blank byte.
  bytes.insert(bytes.end(), {0x20, 0, 0, 0, 0x0B});
  auto pairs = read_all(bytes);
  ASSERT_TRUE(pairs) << pairs.error();
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ(
      (*pairs)[0].second,
      OwnedValue(OwnedValue::Object{
          {"a", common::DateTime::from_timestamp_nanos(1577836800000000000)}, {"b", int64_t{-1}}}));
  // If the reader also swallowed the blank after the closing brace, the id would be read one byte
  // late and not be 32.
  EXPECT_EQ((*pairs)[1].first, 32u);
  EXPECT_EQ((*pairs)[1].second, OwnedValue());
}

TEST(StoredDocumentTest, CraftedBytesGiveTheirErrors) {
  const std::string deep(200, '[');
  struct Case {
    Bytes8 bytes;  // a whole document
    std::string error;
  } cases[] = {
      {{0x81, 0, 0, 0, 0, 14},
       "The value could not be read: No field type is associated with code 14"},
      {{0x81, 0, 0, 0, 0, 7, 1},
       "The value could not be read: No extended field type is associated with code 1"},
      {{0x81, 0, 0, 0, 0, 9, 2},
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{0x81, 0, 0, 0, 0, 0x0D, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B},
       "Type Mismatch: Expected String but found U64"},
      {{0x81, 0, 0, 0, 0, 0x0D, 0x83, 0, 0x81, 'k', 0x0B}, "odd"},
      {{0x81, 0, 0, 1, 0, 0x0B}, "field id 65536"},
      {{0x81, 0, 0, 0, 0, 7, 0, 0x82, '{', '}'},
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {{0x81, 0, 0, 0, 0, 0, 0x81, 0xFF},
       "The value could not be read: stream did not contain valid UTF-8"},
      {{0x81, 0, 0, 0, 0, 8, '[', ']'}, "invalid type: sequence, expected a map"},
      {{0x81, 0, 0, 0, 0, 8, '{', '"', 'a', '"', ':'}, "line 1 column 5"},
      // Cut short: count, field id, type code, fixed-width payload, byte string.
      {{0x01}, "Reach end of buffer while reading VInt"},
      {{0x81, 0, 0}, "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0}, "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0, 1, 0, 0}, "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0, 4, 0x83, 1}, "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0, 0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x0B},
       "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0, 0x0D, 0x7E, 0x7F, 0x7F, 0x7F, 0x8F},
       "The value could not be read: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto doc = load_stored_document(c.bytes, kStoreVersion);
    ASSERT_FALSE(doc) << c.error;
    EXPECT_NE(doc.error().display().find(c.error), std::string::npos)
        << doc.error().display() << " / wanted " << c.error;
  }
  // An over-deep nesting of arrays is refused, not a stack overflow.
  Bytes8 nested{0x81, 0, 0, 0, 0};
  // Each pair of bytes opens an array with one element. The null at the end makes the nesting
  // complete, so depth is the sole reason for the refusal.
  for (int i = 0; i < 100000; ++i) nested.insert(nested.end(), {0x0C, 0x81});
  nested.push_back(0x0B);
  auto doc = load_stored_document(nested, kStoreVersion);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().display().find("nest"), std::string::npos);
  // Code 8 with JSON nested past the reader's limit.
  Bytes8 deep_json{0x81, 0, 0, 0, 0, 8, '{', '"', 'a', '"', ':'};
  deep_json.insert(deep_json.end(), deep.begin(), deep.end());
  EXPECT_FALSE(load_stored_document(deep_json, kStoreVersion));
}

TEST(StoredDocumentTest, TruncatedTextReadsShorter) {
  // The text declares 5 bytes but 2 are left, and reading gives those 2. A facet is read the same
  // way, while a byte string cut short is an error.
  EXPECT_EQ(read_one({0, 0x85, 'a', 'b'}), OwnedValue("ab"));
  EXPECT_EQ(read_one({3, 0x85, 'a'}), OwnedValue(Facet::from_encoded_string("a")));
}

TEST(StoredDocumentTest, RandomDamageNeverCrashes) {
  CompactDoc doc;
  IpAddrOctets ip{};
  ip[15] = 1;
  ASSERT_TRUE(doc.add_text(0, "identifier-0001"));
  // Together with field 0 this uses each type code the writer can emit, so damage can land in any
  // kind of payload.
  ASSERT_TRUE(doc.push_field_value(
      1, OwnedValue(OwnedValue::Array{
             uint64_t{1}, int64_t{-5}, 2.5, true, OwnedValue(), ip,
             common::DateTime::from_timestamp_nanos(7), std::vector<uint8_t>{1, 2, 3},
             Facet::from_encoded_string("x"), PreTokenizedString{"p", {Token{0, 1, 0, "p", 1}}},
             OwnedValue::Object{{"k", OwnedValue::Array{"v", int64_t{3}}}, {"j", 1.5}}})));
  const Bytes8 good = write(doc);
  ASSERT_TRUE(load_stored_document(good, kStoreVersion));
  std::mt19937 rng(12345);
  int failures = 0;
  for (int i = 0; i < 10000; ++i) {
    Bytes8 bad = good;
    if (i % 2 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        // The mask runs from 1 to 255 and is never 0, so each flip changes its byte, though two
        // flips may land on the same one.
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
    }
    auto loaded = load_stored_document(bad, kStoreVersion);
    if (!loaded) {
      ++failures;
      EXPECT_FALSE(loaded.error().display().empty());
    } else {
      write(*loaded);  // whatever was read can be written again
    }
  }
  // Just 5000 rounds cut the data, so passing this takes some of the flipped rounds failing as
  // well.
  EXPECT_GT(failures, 5000);
}

}  // namespace
}  // namespace brennox::schema::document
