/*
 * Checks opening and querying of column indexes on small cases whose answers can be worked out by
 * hand. Bytes come from the writer or are spelled out in the test, go through `open`, which throws
 * when opening fails, and the resulting index is asked for ranks, value rows and batches. Batches
 * go through a helper that also checks that the rewriting reuses the vector's storage. The last
 * test feeds malformed bytes to open_column_index directly and compares the kind and text of the
 * errors.
 */
#include "text_engine/columnar/column_index/column_index.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_index/owned_iterable_test_util.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {

// Found by argument lookup from gtest's comparisons.
bool operator==(RowRange a, RowRange b) { return a.start == b.start && a.end == b.end; }
std::ostream& operator<<(std::ostream& os, RowRange r) { return os << r.start << ".." << r.end; }

namespace {

using Bytes8 = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

Bytes8 write_optional(U32s ids, uint32_t num_rows) {
  common::VecSink sink;
  KOVA_CHECK(serialize_column_index(SerializableColumnIndex::optional(
                                        std::make_unique<OwnedIterable>(std::move(ids)), num_rows),
                                    sink)
                 .has_value(),
             "write failed");
  return sink.take();
}

// `starts` should hold one offset per id plus the total. The writer accepts other lengths, which
// the mismatch case in OpenErrors uses.
Bytes8 write_multivalued(U32s ids, uint32_t num_rows, U32s starts) {
  common::VecSink sink;
  KOVA_CHECK(
      serialize_column_index(
          SerializableColumnIndex::multivalued(
              {SerializableOptionalIndex{std::make_unique<OwnedIterable>(std::move(ids)), num_rows},
               std::make_unique<OwnedIterable>(std::move(starts))}),
          sink)
          .has_value(),
      "write failed");
  return sink.take();
}

// Throwing with the error's message ends the test at once, so callers can use the index without
// checking.
ColumnIndex open(Bytes8 bytes, uint32_t version = 2) {
  IoResult<ColumnIndex> r = open_column_index(SharedBytes(std::move(bytes)), version);
  if (!r.has_value()) kovadb::throw_assertion_failure(r.error().message());
  return std::move(r).value();
}

// Takes the rows by value, so the address and capacity noted first belong to the very vector that
// is rewritten.
U32s batch(const ColumnIndex& index, uint32_t doc_start, U32s rows) {
  const uint32_t* before = rows.data();
  const size_t capacity = rows.capacity();
  index.select_batch_in_place(doc_start, rows);
  EXPECT_EQ(rows.capacity(), capacity);  // rewritten in place
  // An emptied batch has no elements whose place could matter, so only its capacity is compared.
  if (!rows.empty()) {
    EXPECT_EQ(rows.data(), before);
  }
  return rows;
}

U32s all_docs(const OptionalIndex& index) {
  U32s out;
  OptionalIndexDocIter it = index.iter_docs();
  // The iterator's lower bound must already be the exact count before the first step.
  EXPECT_EQ(it.size_hint().first, index.num_non_null_rows());
  while (std::optional<uint32_t> d = it.next()) out.push_back(*d);
  return out;
}

// The numbers from `from` up to but excluding `to`; `from` must not be larger.
U32s iota(uint32_t from, uint32_t to) {
  U32s v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(ColumnIndexReadTest, OptionalOverFiveDocuments) {
  // Spelled-out bytes pin the stored form: if writer and reader changed together, this test would
  // still notice.
  const ColumnIndex index =
      open({0x01, 0x85, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00});
  ASSERT_EQ(index.kind(), ColumnIndex::Kind::kOptional);
  EXPECT_EQ(index.cardinality(), Cardinality::kOptional);
  const OptionalIndex& set = index.optional_index();
  EXPECT_EQ(set.num_rows(), 5u);
  EXPECT_EQ(set.num_non_null_rows(), 2u);
  // Ranks count the members of {1, 3} below each document. Document 3 has rank 1, since only 1
  // lies below it, and document 5, just past the end, has the full count of 2.
  const uint32_t ranks[] = {0, 0, 1, 1, 2, 2};
  for (uint32_t d = 0; d < 6; ++d) EXPECT_EQ(set.rank(d), ranks[d]) << d;
  EXPECT_EQ(set.rank(1000000), 2u);
  EXPECT_EQ(set.rank_if_exists(1), 0u);
  EXPECT_EQ(set.rank_if_exists(3), 1u);
  EXPECT_EQ(set.rank_if_exists(2), std::nullopt);
  // Row 65536 belongs to block 1, which an index over five rows does not have.
  EXPECT_EQ(set.rank_if_exists(65536), std::nullopt);
  EXPECT_TRUE(set.contains(3));
  EXPECT_FALSE(set.contains(4));
  // Document 3 is the second member of the set, so its single value is value row 1.
  EXPECT_EQ(index.value_row_ids(3), (RowRange{1, 2}));
  EXPECT_EQ(index.value_row_ids(2), (RowRange{0, 0}));
  EXPECT_TRUE(index.has_value(1));
  EXPECT_FALSE(index.has_value(0));
  EXPECT_EQ(index.docid_range_to_rowids({2, 5}), (RowRange{1, 2}));
  EXPECT_EQ(set.select(0), 1u);
  EXPECT_EQ(set.select(1), 3u);
  // Two members mean ranks 0 and 1, so rank 2 is the first to break the contract.
  EXPECT_THROW((void)set.select(2), kovadb::AssertionFailure);
  EXPECT_EQ(all_docs(set), (U32s{1, 3}));
  EXPECT_EQ(batch(index, 0, {0, 1}), (U32s{1, 3}));
  EXPECT_EQ(batch(index, 0, {}), U32s{});
}

TEST(ColumnIndexReadTest, MultivaluedExample) {
  // Document 0 has two values, 1 none, 2 one.
  for (uint32_t version : {1u, 2u}) {
    Bytes8 bytes;
    if (version == 2) {
      bytes = write_multivalued({0, 2}, 3, {0, 2, 3});
    } else {
      bytes = {0x02};
      common::VecSink blob;
      // One offset per document plus the total: document 1 has no values and repeats the 2 at
      // which document 2 starts.
      const std::vector<uint64_t> per_doc = {0, 2, 2, 3};
      ASSERT_TRUE(serialize_u64_based_column_values(per_doc, kOffsetCodecs, blob).has_value());
      bytes.insert(bytes.end(), blob.buffer().begin(), blob.buffer().end());
    }
    const ColumnIndex index = open(bytes, version);
    SCOPED_TRACE(version);
    ASSERT_EQ(index.kind(), ColumnIndex::Kind::kMultivalued);
    EXPECT_EQ(index.cardinality(), Cardinality::kMultivalued);
    EXPECT_EQ(index.value_row_ids(0), (RowRange{0, 2}));
    // Version 1 gives the empty run at its place, version 2 the range 0..0.
    EXPECT_EQ(index.value_row_ids(1), version == 1 ? (RowRange{2, 2}) : (RowRange{0, 0}));
    EXPECT_EQ(index.value_row_ids(2), (RowRange{2, 3}));
    // Document 3 is past the end. V1 catches it by comparing with the offset count, V2 because the
    // set does not contain it.
    EXPECT_EQ(index.value_row_ids(3), (RowRange{0, 0}));
    EXPECT_FALSE(index.has_value(1));
    EXPECT_TRUE(index.has_value(2));
    EXPECT_FALSE(index.has_value(3));
    EXPECT_EQ(index.docid_range_to_rowids({1, 3}), (RowRange{2, 3}));
    EXPECT_EQ(index.docid_range_to_rowids({0, 3}), (RowRange{0, 3}));
    EXPECT_EQ(batch(index, 0, {0, 1, 2}), (U32s{0, 2}));
    EXPECT_EQ(batch(index, 2, {2}), U32s{2});
    // Starting at document 1 gives the same answer as starting at 2, as document 1 owns no value
    // rows to be passed.
    EXPECT_EQ(batch(index, 1, {2}), U32s{2});
    EXPECT_EQ(batch(index, 0, {}), U32s{});
    // Value row 0 lies before row 2, where document 2 starts, so the check stops the batch.
    EXPECT_THROW(batch(index, 2, {0}), kovadb::AssertionFailure);
  }
}

TEST(ColumnIndexReadTest, FullAndEmpty) {
  // The bytes after the code are ignored for a full column, whatever they hold.
  const ColumnIndex full = open({0x00, 0x12, 0x34});
  EXPECT_EQ(full.cardinality(), Cardinality::kFull);
  // The range end still fits in 32 bits here. A full index knows no row count and so applies no
  // limit.
  EXPECT_EQ(full.value_row_ids(4000000000u), (RowRange{4000000000u, 4000000001u}));
  EXPECT_TRUE(full.has_value(7));
  EXPECT_EQ(full.docid_range_to_rowids({3, 9}), (RowRange{3, 9}));
  EXPECT_EQ(batch(full, 0, {4, 9}), (U32s{4, 9}));

  for (uint32_t n : {0u, 10u}) {
    const ColumnIndex empty = ColumnIndex::empty(n);
    EXPECT_EQ(empty.cardinality(), n == 0 ? Cardinality::kFull : Cardinality::kOptional);
    EXPECT_EQ(empty.value_row_ids(3), (RowRange{0, 0}));
    EXPECT_FALSE(empty.has_value(3));
    EXPECT_EQ(empty.docid_range_to_rowids({0, 5}), (RowRange{0, 0}));
    // No document owns a value, so the whole batch is dropped.
    EXPECT_EQ(batch(empty, 0, {1, 2}), U32s{});
  }

  // An optional index over no rows has no blocks.
  const ColumnIndex none = open(write_optional({}, 0));
  EXPECT_EQ(none.optional_index().block_metas().size(), 0u);
  EXPECT_EQ(none.optional_index().rank(0), 0u);
  EXPECT_EQ(none.optional_index().rank(123456), 0u);
  EXPECT_EQ(none.optional_index().rank_if_exists(0), std::nullopt);
  EXPECT_FALSE(none.optional_index().contains(0));
  EXPECT_EQ(all_docs(none.optional_index()), U32s{});
}

TEST(ColumnIndexReadTest, DenseBlocksAndEmptyBlocksBetween) {
  // Block 0 dense (0..5119), block 1 empty, block 2 sparse, block 3 dense and full.
  U32s ids = iota(0, 5120);
  for (uint32_t v = 2 * 65536 + 10; v < 2 * 65536 + 20; ++v) ids.push_back(v);
  for (uint32_t v = 3 * 65536; v < 4 * 65536; ++v) ids.push_back(v);
  // 262,244 rows make five blocks, the last covering only 100 rows.
  const uint32_t num_rows = 4 * 65536 + 100;  // block 4 empty too
  const ColumnIndex index = open(write_optional(ids, num_rows));
  const OptionalIndex& set = index.optional_index();
  using optional_index::BlockEncoding;
  using Meta = optional_index::BlockMeta;
  ASSERT_EQ(set.block_metas().size(), 5u);
  EXPECT_EQ(set.block_metas()[0].encoding, BlockEncoding::kDense);
  // An empty block still has its record but takes no body bytes, so blocks 1 and 2 share the count
  // 5120 and the offset 10240.
  EXPECT_EQ(set.block_metas()[1], (Meta{5120, 10240, BlockEncoding::kSparse, 0}));
  EXPECT_EQ(set.block_metas()[2], (Meta{5120, 10240, BlockEncoding::kSparse, 10}));
  EXPECT_EQ(set.block_metas()[3].encoding, BlockEncoding::kDense);
  // Before block 4 lie 5120 + 10 + 65536 values. The body offset adds 10240 for each of the two
  // dense blocks and 20 for the ten sparse values, two bytes apiece.
  EXPECT_EQ(set.block_metas()[4],
            (Meta{5130 + 65536, 10240 + 20 + 10240, BlockEncoding::kSparse, 0}));
  EXPECT_EQ(set.num_non_null_rows(), ids.size());

  EXPECT_EQ(set.rank(5119), 5119u);
  EXPECT_EQ(set.rank(5120), 5120u);
  EXPECT_EQ(set.rank(70000), 5120u);  // block 1 is empty
  EXPECT_EQ(set.rank_if_exists(70000), std::nullopt);
  EXPECT_FALSE(set.contains(70000));
  // Five of block 2's values, 10 to 14, lie below position 15, so the rank is 5120 + 5.
  EXPECT_EQ(set.rank(2 * 65536 + 15), 5125u);
  EXPECT_EQ(set.rank(3 * 65536 + 65535), 5130u + 65535);
  EXPECT_EQ(set.rank_if_exists(3 * 65536 + 65535), 5130u + 65535);
  // Past the last value the rank stays at the full count, 70,666.
  EXPECT_EQ(set.rank(4 * 65536 + 5), ids.size());
  EXPECT_EQ(set.select(5119), 5119u);
  // Block 0 holds ranks 0 to 5119, and block 1 none, so rank 5120 is the first value of block 2.
  EXPECT_EQ(set.select(5120), 2u * 65536 + 10);
  EXPECT_EQ(set.select(5129), 2u * 65536 + 19);
  // The ten values of block 2 end at rank 5129, so this rank opens block 3.
  EXPECT_EQ(set.select(5130), 3u * 65536);
  EXPECT_EQ(set.select(static_cast<uint32_t>(ids.size() - 1)), 4u * 65536 - 1);
  EXPECT_EQ(all_docs(set), ids);

  // One cursor over ranks crossing the empty block; a rank equal to a block's last stays there.
  OptionalIndexSelectCursor cursor = set.select_cursor();
  EXPECT_EQ(cursor.select(100), 100u);
  EXPECT_EQ(cursor.select(5119), 5119u);
  EXPECT_EQ(cursor.select(5119), 5119u);
  EXPECT_EQ(cursor.select(5121), 2u * 65536 + 11);
  EXPECT_EQ(cursor.select(5130 + 65535), 4u * 65536 - 1);
  // A lower rank after a higher one still answers (the cursor restarts).
  EXPECT_EQ(cursor.select(3), 3u);
  EXPECT_THROW((void)cursor.select(static_cast<uint32_t>(ids.size())), kovadb::AssertionFailure);

  // Documents 5000 to 70010 in one batch.
  const RowRange rows = index.docid_range_to_rowids({5000, 3 * 65536 + 2});
  // The end, 3 * 65536 + 2, has the 5130 values of the earlier blocks and two of block 3 below it,
  // hence 5132.
  EXPECT_EQ(rows, (RowRange{5000, 5132}));
  EXPECT_EQ(batch(index, 5000, {5000, 5119, 5120, 5131}),
            (U32s{5000, 5119, 2 * 65536 + 10, 3 * 65536 + 1}));
}

TEST(ColumnIndexReadTest, OpenErrors) {
  const Bytes8 good = write_optional({1, 3}, 5);  // 01 85 [01 00 03 00] [00 00 01 00] 01 00
  // Row 70000 falls in block 1, so this index has two block records to swap further down.
  Bytes8 two_blocks = write_optional({1, 70000}, 70001);
  const struct {
    Bytes8 bytes;
    uint32_t version;
    common::IoErrorKind kind;
    const char* message;
  } cases[] = {
      {{}, 2, common::IoErrorKind::kUnexpectedEof, kEmptyColumnIndex},
      {{0x03}, 2, common::IoErrorKind::kInvalidData, kInvalidCardinality},
      {{0x01}, 2, common::IoErrorKind::kInvalidData, kShortOptionalIndex},
      {{0x01, 0x00}, 2, common::IoErrorKind::kInvalidData, kShortOptionalIndex},
      {{0x01, 0x05, 0x00, 0x00},
       2,
       common::IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      // Announces one block record but holds none.
      {{0x01, 0x85, 0x01, 0x00}, 2, common::IoErrorKind::kInvalidData, kShortBlockMetas},
      // Block 1 over 5 rows (one block).
      {{0x01, 0x85, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00},
       2,
       common::IoErrorKind::kInvalidData,
       kBlockPastRows},
      // Three values over a block of 2 rows.
      {{0x01, 0x82, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
       2,
       common::IoErrorKind::kInvalidData,
       kBlockTooFull},
      // Two values announced, one body entry present.
      {{0x01, 0x85, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},
       2,
       common::IoErrorKind::kInvalidData,
       kBodyPastData},
      {{0x02, 0x00, 0x00}, 2, common::IoErrorKind::kInvalidData, kShortMultivalued},
      {{0x02, 0x83, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
       2,
       common::IoErrorKind::kInvalidData,
       kOptionalLengthTooLarge},
      {{0x02}, 1, common::IoErrorKind::kInvalidData, "Failed to read codec type"},
  };
  for (const auto& c : cases) {
    IoResult<ColumnIndex> r = open_column_index(SharedBytes(c.bytes), c.version);
    ASSERT_FALSE(r.has_value()) << c.message;
    // The kind is compared as well, because an empty buffer is reported differently from damaged
    // bytes.
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Block records out of order: swap the two records of a two-block index.
  const size_t rec = two_blocks.size() - 2 - 8;
  std::swap_ranges(two_blocks.begin() + rec, two_blocks.begin() + rec + 4,
                   two_blocks.begin() + rec + 4);
  IoResult<ColumnIndex> swapped = open_column_index(SharedBytes(two_blocks), 2);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message(), kBlocksNotIncreasing);

  // Start offsets with one entry too many for the set.
  Bytes8 mismatch = write_multivalued({0, 2}, 3, {0, 2, 3, 4});
  IoResult<ColumnIndex> m = open_column_index(SharedBytes(mismatch), 2);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), kStartOffsetsMismatch);
  // The intact bytes must open, which shows that the cases above fail because of their changes.
  EXPECT_TRUE(open_column_index(SharedBytes(good), 2).has_value());
}

}  // namespace
}  // namespace brennox::columnar
