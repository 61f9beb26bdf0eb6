/*
 * Checks the byte layout, the round trip of each value kind and the refusals of CompactDoc.
 * to_owned walks a view recursively and rebuilds an OwnedValue, so that what is read can be
 * compared with what was pushed. The expected bytes are literals in which the last byte of a VInt
 * has its high bit set, so 0x82 means 2.
 */
#include "text_engine/core/schema/document/compact_doc.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brennox::schema::document {
namespace {

using Bytes8 = std::vector<uint8_t>;
using tokenizer_api::Token;

// Reads a view back into an OwnedValue, through the Value interface only.
OwnedValue to_owned(Value value) {
  ReferenceValue view = value.as_value();
  if (view.is_array()) {
    OwnedValue::Array out;
    while (auto e = view.array().next()) out.push_back(to_owned(*e));
    return out;
  }
  if (view.is_object()) {
    OwnedValue::Object out;
    while (auto e = view.object().next()) {
      // Appending keeps the order of entries and repeated keys, so the comparison covers both.
      out.emplace_back(std::string(e->first), to_owned(e->second));
    }
    return out;
  }
  return std::visit(
      [](const auto& leaf) -> OwnedValue {
        using T = std::decay_t<decltype(leaf)>;
        // Leaves that refer to memory held elsewhere are copied into owning types; the last branch
        // takes the kinds OwnedValue converts from directly.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return OwnedValue();
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(leaf);
        } else if constexpr (std::is_same_v<T, FacetStr>) {
          return Facet::from_encoded_string(std::string(leaf.encoded));
        } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          return std::vector<uint8_t>(leaf.begin(), leaf.end());
        } else {
          return leaf;
        }
      },
      view.leaf());
}

TEST(CompactDocTest, ByteExactLayout) {
  CompactDoc doc;
  EXPECT_TRUE(doc.empty());
  EXPECT_EQ(doc.begin(), doc.end());
  ASSERT_TRUE(doc.add_text(0, "hi"));
  ASSERT_TRUE(doc.push_field_value(1, OwnedValue(OwnedValue::Array{uint64_t{7}, true})));
  // The string fills bytes 0 to 2 and the number 3 to 10. The list starts at 11: 0x84 is its
  // length of 4, then come type 2 with address 3 (0x83) and type 9 with the boolean itself (0x81).
  EXPECT_EQ(doc.value_bytes(),
            (Bytes8{0x82, 0x68, 0x69, 7, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0x83, 0x09, 0x81}));
  ASSERT_EQ(doc.size(), 2u);
  const auto addrs = doc.field_value_addrs();
  EXPECT_EQ(addrs[0].field, 0);
  EXPECT_EQ(addrs[0].type_id, 1);
  EXPECT_EQ(addrs[0].val, 0u);
  EXPECT_EQ(addrs[1].field, 1);
  EXPECT_EQ(addrs[1].type_id, 12);
  EXPECT_EQ(addrs[1].val, 11u);

  CompactDoc obj;
  ASSERT_TRUE(obj.push_field_value(0, OwnedValue(OwnedValue::Object{{"k", uint64_t{7}}})));
  // The list at 10 holds 0x01 0x80 for the key string at 0 and 0x02 0x82 for the number at 2.
  EXPECT_EQ(obj.value_bytes(),
            (Bytes8{0x81, 0x6B, 7, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x01, 0x80, 0x02, 0x82}));
  EXPECT_EQ(obj.field_value_addrs()[0].type_id, 11);
  EXPECT_EQ(obj.field_value_addrs()[0].val, 10u);

  // Empty containers are a one-byte list; null and booleans take no value bytes.
  CompactDoc small;
  ASSERT_TRUE(small.push_field_value(0, OwnedValue()));
  ASSERT_TRUE(small.push_field_value(0, OwnedValue(false)));
  EXPECT_TRUE(small.value_bytes().empty());
  ASSERT_TRUE(small.push_field_value(0, OwnedValue(OwnedValue::Array{})));
  ASSERT_TRUE(small.push_field_value(0, OwnedValue(OwnedValue::Object{})));
  EXPECT_EQ(small.value_bytes(), (Bytes8{0x80, 0x80}));
  EXPECT_FALSE((*small.begin()).second.as_value().is_array());
  auto empty_array = small.field_value(2).second.as_value();
  ASSERT_TRUE(empty_array.is_array());
  EXPECT_FALSE(empty_array.array().next());
}

TEST(CompactDocTest, ViewsReadBackEveryKind) {
  // A NaN is unequal to itself as a plain double, so this entry relies on OwnedValue equality
  // comparing it in another way.
  const double nan_bits = std::bit_cast<double>(uint64_t{0x7FF8'0000'0000'1234});
  IpAddrOctets ip{};
  for (int i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(i + 1);
  // Edge cases here include a time before the epoch, a NUL inside a facet, an object with the key
  // "x" twice and one with unsorted keys; sorting or merging entries would fail the comparison.
  const OwnedValue values[] = {
      OwnedValue(),
      "text",
      PreTokenizedString{"a b", {Token{0, 1, 0, "a", 1}, Token{2, 3, 5, "b", 2}}},
      uint64_t{std::numeric_limits<uint64_t>::max()},
      int64_t{-2},
      -0.0,
      nan_bits,
      true,
      common::DateTime::from_timestamp_nanos(-1),
      Facet::from_encoded_string(std::string("a\0b", 3)),
      std::vector<uint8_t>{0, 255, 7},
      ip,
      OwnedValue::Array{OwnedValue::Array{}, int64_t{1},
                        OwnedValue::Object{{"x", "y"}, {"x", 2.5}}},
      OwnedValue::Object{{"b", OwnedValue()}, {"a", PreTokenizedString{"t", {}}}},
  };
  CompactDoc doc;
  // Sharing one field id shows that repeats stay separate entries in insertion order.
  for (const OwnedValue& v : values) ASSERT_TRUE(doc.push_field_value(3, v));
  ASSERT_EQ(doc.size(), std::size(values));
  size_t i = 0;
  for (auto [field, value] : doc) {
    EXPECT_EQ(field, 3u);
    EXPECT_EQ(to_owned(value), values[i]) << i;
    EXPECT_EQ(to_owned(Value(values[i])), values[i]) << i;  // the owned view agrees
    ++i;
  }
}

TEST(CompactDocTest, GetFirstAndStrings) {
  CompactDoc doc;
  ASSERT_TRUE(doc.push_field_value(1, OwnedValue(uint64_t{5})));
  ASSERT_TRUE(doc.add_text(0, "first"));
  ASSERT_TRUE(doc.add_text(0, "second"));
  ASSERT_TRUE(doc.get_first(0));
  EXPECT_EQ(doc.get_first(0)->as_str(), "first");
  // Field 1 exists but holds a number, so only as_str is empty; field 2 has no entry, so get_first
  // itself is.
  EXPECT_EQ(doc.get_first(1)->as_str(), std::nullopt);
  EXPECT_FALSE(doc.get_first(2));
}

TEST(CompactDocTest, RefusesFieldIdsAndOversizedValuesUnchanged) {
  CompactDoc doc;
  EXPECT_TRUE(doc.add_text(65535, "x"));
  auto refused = doc.add_text(65536, "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "support only up to u16::MAX field ids");
  EXPECT_EQ(doc.size(), 1u);
  // One length byte and the "x": the refused text left nothing behind.
  EXPECT_EQ(doc.value_bytes().size(), 2u);

  CompactDoc limited(64);
  ASSERT_TRUE(limited.add_text(0, std::string(40, 'a')));
  const Bytes8 before = limited.value_bytes();
  // The first text takes 41 bytes. This array adds 31 for its string and 3 for its list, reaching
  // 75, so the rollback has to undo both writes.
  auto big = limited.push_field_value(1, OwnedValue(OwnedValue::Array{std::string(30, 'b')}));
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error(), ::testing::HasSubstr("64 bytes"));
  EXPECT_EQ(limited.value_bytes(), before);
  EXPECT_EQ(limited.size(), 1u);
}

TEST(CompactDocTest, AddressReading) {
  struct Case {
    Bytes8 bytes;
    std::string error;
  } cases[] = {
      {{}, "failed to fill whole buffer"},
      {{13, 0x80}, "Invalid value type id: 13"},
      {{255}, "Invalid value type id: 255"},
      {{2, 0x01}, "Reach end of buffer while reading VInt"},
  };
  // 13 is the first id past kCompactArray. In the last case 0x01 lacks the high bit, so the VInt
  // expects another byte and runs out.
  for (const Case& c : cases) {
    common::Bytes b(c.bytes);
    auto r = read_value_addr(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  Bytes8 ok{12, 0x85, 0x01};
  common::Bytes b(ok);
  auto addr = read_value_addr(b);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (ValueAddr{12, 5}));
  // The trailing 0x01 is not part of the address and must stay unread.
  EXPECT_EQ(b.size(), 1u);
}

}  // namespace
}  // namespace brennox::schema::document
