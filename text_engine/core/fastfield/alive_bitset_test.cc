/*
 * Checks the deletes body in both directions: apply_deletes builds a set whose serialized bytes
 * are compared exactly, and AliveBitSet::open then reads the same bytes back. Hand-made bodies
 * cover bad lengths and bits past max_value. The intersection is tried with no side, one side and
 * both sides present.
 */
#include "text_engine/core/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

namespace brennox::fastfield {
namespace {

// With no in-memory set and no existing file, apply_deletes starts from the full set, so just the
// listed documents are cleared.
std::vector<uint8_t> body_of(uint32_t max_doc, std::vector<uint32_t> deleted) {
  common::BitSet alive = apply_deletes(nullptr, max_doc, deleted, nullptr);
  return alive.serialize_to_vec();
}

TEST(AliveBitSet, BodiesRoundTrip) {
  struct Case {
    uint32_t max_doc;
    std::vector<uint32_t> deleted;
    std::vector<uint8_t> body;
  };
  // For 10 documents the full word is 0x03FF; clearing bit 3 gives 0x03F7, stored low byte first
  // as F7 03.
  const std::vector<Case> cases = {
      {10, {3}, {0x0A, 0, 0, 0, 0xF7, 0x03, 0, 0, 0, 0, 0, 0}},
      {64, {63}, {0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {100,
       {0, 0},  // deleted twice counts once
       {0x64, 0,    0,    0,    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0,    0,    0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body = body_of(c.max_doc, c.deleted);
    EXPECT_EQ(body, c.body) << c.max_doc;
    auto set = AliveBitSet::open(common::SharedBytes(body));
    ASSERT_TRUE(set);
    // Each case deletes one distinct document, so the count is max_doc - 1 and deleted[0] is the
    // sole dead id.
    EXPECT_EQ(set->num_alive_docs(), c.max_doc - 1);
    for (uint32_t d = 0; d < c.max_doc; ++d) {
      EXPECT_EQ(set->is_alive(d), d != c.deleted[0]) << d;
    }
    EXPECT_EQ(set->alive_docs().size(), c.max_doc - 1);
  }
  auto ten = AliveBitSet::open(common::SharedBytes(body_of(10, {3})));
  EXPECT_EQ(ten->alive_docs(), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(AliveBitSet, RefusesMalformedBodiesAndIgnoresBitsPastMax) {
  // Lengths 0 and 3 cannot hold the u32; 11 and 13 leave 7 and 9 bytes, which are not whole words.
  for (size_t n : {0, 3, 4 + 7, 4 + 9}) {
    auto r = AliveBitSet::open(common::SharedBytes(std::vector<uint8_t>(n, 0xFF)));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidData);
  }
  // max_value 3 with every bit of the word set: iteration stops at 3.
  std::vector<uint8_t> corrupt = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto set = AliveBitSet::open(common::SharedBytes(corrupt));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->alive_docs(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(AliveBitSet, Intersection) {
  auto a = AliveBitSet::open(common::SharedBytes(body_of(100, {3, 70})));
  auto b = AliveBitSet::open(common::SharedBytes(body_of(100, {4, 70})));
  ASSERT_TRUE(a && b);
  std::optional<AliveBitSet> none;
  EXPECT_FALSE(intersect_alive_bitset(none, none));
  EXPECT_EQ(intersect_alive_bitset(*a, none)->num_alive_docs(), 98u);
  EXPECT_EQ(intersect_alive_bitset(none, *b)->num_alive_docs(), 98u);
  auto self = intersect_alive_bitset(*a, *a);
  EXPECT_EQ(self->alive_docs(), a->alive_docs());
  auto both = intersect_alive_bitset(*a, *b);
  // The deletes unite to {3, 4, 70}: document 70 is dead on both sides but counts once, so 100 - 3
  // = 97.
  EXPECT_EQ(both->num_alive_docs(), 97u);
  EXPECT_FALSE(both->is_alive(3));
  EXPECT_FALSE(both->is_alive(4));
  EXPECT_TRUE(both->is_alive(5));
}

}  // namespace
}  // namespace brennox::fastfield
