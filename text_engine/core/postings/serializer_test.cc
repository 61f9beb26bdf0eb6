/*
 * Checks the exact bytes that the serializer writes for single terms, on both sides of the
 * 128-document block limit, and its reaction to calls out of order. Most tests pass TermSpec rows
 * to write_field and compare the postings or positions bytes of term 0. Field 0 stores documents
 * alone, field 1 adds frequencies and field 2 adds positions, so the field number decides the
 * layout to expect.
 */
#include "text_engine/core/postings/serializer.h"

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/postings/block_packer.h"
#include "text_engine/core/postings/postings_test_util.h"

// The term tables below leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brennox::postings {
namespace {

using testing::iota_docs;
using testing::TermSpec;
using testing::write_field;
using Bytes = std::vector<uint8_t>;

uint32_t u32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Documents 3 and 7 become deltas 3 and 4, followed by the frequencies 2 and 1 unshifted. Each
// fits in one byte, so each carries the 0x80 end mark.
TEST(PostingsSerializer, SmallTermIsVIntTail) {
  const auto f1 = write_field(1, {TermSpec{"a", {3, 7}, {2, 1}}});
  EXPECT_EQ(f1.postings_of(0), (Bytes{0x83, 0x84, 0x82, 0x81}));
  EXPECT_EQ(f1.infos[0].doc_freq, 2u);
  EXPECT_EQ(f1.infos[0].postings_range.len(), 4u);
  EXPECT_EQ(f1.infos[0].positions_range.len(), 0u);

  const auto f2 = write_field(2, {TermSpec{"a", {3, 7}, {}, {{1, 4}, {0}}}});
  EXPECT_EQ(f2.postings_of(0), (Bytes{0x83, 0x84, 0x82, 0x81}));
  // The leading 0x80 says that there are no packed blocks. Positions 1, 4 and 0 become deltas 1, 3
  // and 0, because counting restarts with each document.
  EXPECT_EQ(f2.positions_of(0), (Bytes{0x80, 0x81, 0x83, 0x80}));
}

TEST(PostingsSerializer, BlockBoundaries) {
  struct Case {
    uint32_t n;
    bool skip;
    size_t tail;
  };
  // 127 is the largest term without a skip header, 128 fills one block with no tail, and 129
  // leaves one document over.
  for (Case c : {Case{127, false, 127}, Case{128, true, 0}, Case{129, true, 1}}) {
    SCOPED_TRACE(c.n);
    // Documents 0, 2, 4, ...: strict deltas of 1, width 1 (the first value is 0).
    const auto f = write_field(0, {TermSpec{"a", iota_docs(0, c.n, 2)}});
    const Bytes b = f.postings_of(0);
    if (!c.skip) {
      EXPECT_EQ(b.size(), c.tail);  // one-byte deltas
      continue;
    }
    ASSERT_EQ(b[0], 0x85);  // skip length 5
    EXPECT_EQ(u32_at(b, 1), 254u);
    EXPECT_EQ(b[5], 0x40 | 1);
    // One length byte and a 5-byte skip entry make 6; 128 values of width 1 take 16 bytes.
    EXPECT_EQ(b.size(), 6u + 16 + c.tail);
    if (c.tail == 1) {
      EXPECT_EQ(b.back(), 0x80 | 2);
    }  // 256 - 254, counted from the block's last
  }
}

TEST(PostingsSerializer, FirstBlockValuesAndZeroWidths) {
  std::vector<uint32_t> docs = {10, 11, 15};
  for (uint32_t d = 16; docs.size() < 128; ++d) docs.push_back(d);
  const Bytes b = write_field(1, {TermSpec{"a", docs}}).postings_of(0);
  // With frequencies a skip entry has 8 bytes: four for the last document, then its width, the
  // frequency width and the block-max pair. Packed data thus starts at offset 9.
  ASSERT_EQ(b[0], 0x88);
  // Masks off the 0x40 flag that shares the byte with the width.
  const uint8_t width = b[5] & 0x3F;
  EXPECT_EQ(b[6], 0);  // all tf 1: frequency width 0
  std::array<uint32_t, 128> values;
  unpack_block(b.data() + 9, width, values.data());
  // The first value is the document itself, 10; the gaps to 11 and 15 are stored less one, as 0
  // and 3.
  EXPECT_EQ(values[0], 10u);
  EXPECT_EQ(values[1], 0u);
  EXPECT_EQ(values[2], 3u);
  EXPECT_EQ(b.size(), 9u + 16 * width);

  // Documents 0..127 with tf 1: only the skip entry remains.
  const Bytes c = write_field(1, {TermSpec{"a", iota_docs(0, 128)}}).postings_of(0);
  // Consecutive documents give all-zero values, so both packed arrays have width 0 and take no
  // space.
  EXPECT_EQ(c, (Bytes{0x88, 127, 0, 0, 0, 0x40, 0, 0, 0}));
}

TEST(PostingsSerializer, BlockMaxPairs) {
  std::vector<uint32_t> tfs(128, 1);
  // Document 40 alone differs, in frequency and in norm id, so the stored pair shows which
  // document won.
  tfs[40] = 300;
  testing::ConstantNorms norms;
  norms.docs = 128;
  norms.ids.assign(128, 3);
  norms.ids[40] = 9;
  const TermSpec t{"a", iota_docs(0, 128), tfs};
  // 512 tokens over 128 documents make an average length of 4.
  const Bytes with = write_field(1, {t}, &norms, 128 * 4).postings_of(0);
  EXPECT_EQ(with[7], 9);
  EXPECT_EQ(with[8], 255);  // 300 stored as 255
  const Bytes without = write_field(1, {t}).postings_of(0);
  EXPECT_EQ(without[7], 0);
  EXPECT_EQ(without[8], 0);
}

// Turning frequencies off for one term shortens its skip entry even though the field stores
// positions. The positions part still writes its zero block count.
TEST(PostingsSerializer, DocumentOnlyTermOfPositionsField) {
  TermSpec t{"a", iota_docs(0, 200, 3)};
  t.record_tf = false;
  const auto f = write_field(2, {t});
  const Bytes b = f.postings_of(0);
  EXPECT_EQ(b[0], 0x85);  // one 5-byte entry
  EXPECT_EQ(f.positions_of(0), Bytes{0x80});
}

TEST(PostingsSerializer, PositionBlocks) {
  // 300 positions in all: two packed blocks, 44 VInts.
  std::vector<std::vector<uint32_t>> positions(3);
  for (uint32_t i = 0; i < 100; ++i)
    for (auto& p : positions) p.push_back(i * 2);
  // Each document brings 100 deltas, so blocks run across documents: 300 = 2 * 128 + 44.
  const auto f = write_field(2, {TermSpec{"a", {1, 2, 3}, {}, positions}});
  const Bytes b = f.positions_of(0);
  ASSERT_EQ(b[0], 0x82);
  EXPECT_EQ(b[1], 2);  // deltas 0 or 2 after the first
  EXPECT_EQ(b[2], 2);
  // Three header bytes, two blocks of 32 bytes at width 2, and 44 one-byte VInts make 111.
  EXPECT_EQ(b.size(), 3u + 2 * 32 + 44);
}

TEST(PostingsSerializer, ProtocolErrors) {
  directory::RamDirectory dir;
  InvertedIndexSerializer ser(directory::CompositeWrite(dir.open_write("t").value()),
                              directory::CompositeWrite(dir.open_write("p").value()),
                              directory::CompositeWrite(dir.open_write("q").value()),
                              testing::three_field_schema());
  FieldSerializer fs = ser.new_field(schema::Field(2), 0, nullptr).value();
  ASSERT_TRUE(fs.new_term("b", 1, true));
  try {
    (void)fs.new_term("c", 1, true);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Called new_term, while the previous term was not closed.");
  }
  const uint32_t two[] = {1, 2};
  // Two deltas against a frequency of 1 break the rule for fields with positions.
  EXPECT_THROW(fs.write_doc(0, 1, two), kovadb::AssertionFailure);
  ASSERT_TRUE(fs.close_term());
  for (const char* bad : {"b", "a"}) {  // twice, out of order
    auto r = fs.new_term(bad, 1, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), common::IoErrorKind::kOther);
    // Needed after the failed new_term too, since the term counts as open; without it the next
    // round would throw instead of returning an error.
    ASSERT_TRUE(fs.close_term());
  }
}

}  // namespace
}  // namespace brennox::postings
