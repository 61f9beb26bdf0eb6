#include "text_engine/core/indexer/apply_deletes.h"

#include <cstring>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/indexer/fake_weight_test_util.h"

namespace brennox::indexer {
namespace {

using testing::delete_op;

class ApplyDeletesTest : public ::testing::Test {
 protected:
  // An entry over a segment of `max_doc` documents written into the index.
  SegmentEntry entry(uint32_t max_doc) {
    index::SegmentMeta meta =
        index::testing::write_segment(index_, std::vector<index::testing::FixtureDoc>(max_doc));
    return SegmentEntry{meta, queue_.cursor(), std::nullopt};
  }
  // An entry whose segment has no files: any attempt to open it fails.
  SegmentEntry entry_without_files(uint32_t max_doc,
                                   std::optional<index::DeleteMeta> deletes = std::nullopt) {
    auto meta = tracker_.track(
        index::InnerSegmentMeta::create(index::SegmentId::generate_random(), max_doc, deletes));
    return SegmentEntry{meta, queue_.cursor(), std::nullopt};
  }
  index::Segment segment_of(const SegmentEntry& e) { return index_.segment(e.meta); }
  // The body of a segment's deletes file at `opstamp`, or none.
  std::optional<std::vector<uint8_t>> deletes_body(const SegmentEntry& e, Opstamp opstamp) {
    auto path = e.meta.id().uuid_string() + "." + std::to_string(opstamp) + ".del";
    if (!index_.directory().exists(path).value()) return std::nullopt;
    // The managed directory checks the footer and hands out the body before it.
    auto bytes = index_.directory().open_read(path).value().read_bytes().value();
    return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
  }

  index::Index index_ = index::testing::ram_index();
  index::SegmentMetaTracker tracker_;
  DeleteQueue queue_;
};

std::vector<uint8_t> deletes_file_body(uint32_t max_value, std::vector<uint64_t> words) {
  std::vector<uint8_t> out(4 + 8 * words.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(max_value >> (8 * i));
  for (size_t w = 0; w < words.size(); ++w) {
    for (int i = 0; i < 8; ++i) out[4 + 8 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return out;
}

TEST_F(ApplyDeletesTest, ReturnsWithoutOpeningWhenNothingCanChange) {
  // Up to date: the record's opstamp is the target, even with a delete pending. The segments
  // have no files, so opening a reader would fail.
  SegmentEntry up_to_date = entry_without_files(100, index::DeleteMeta{1, 12});
  queue_.append(delete_op(11, {3}));
  index::Segment seg = segment_of(up_to_date);
  ASSERT_TRUE(advance_deletes(seg, up_to_date, 12).has_value());
  ASSERT_NE(up_to_date.delete_cursor.current(), nullptr);

  // Nothing known, nothing pending, target unlike the record's opstamp.
  SegmentEntry idle = entry_without_files(100, index::DeleteMeta{1, 12});
  index::Segment idle_seg = segment_of(idle);
  ASSERT_TRUE(advance_deletes(idle_seg, idle, 30).has_value());
  EXPECT_EQ(idle.meta.delete_opstamp(), 12u);
}

TEST_F(ApplyDeletesTest, WritesDeletesFileOnlyWhenTheCountGrows) {
  SegmentEntry e = entry(100);
  index::Segment seg = segment_of(e);
  queue_.append(delete_op(5, {3, 7}));
  ASSERT_TRUE(advance_deletes(seg, e, 10).has_value());
  ASSERT_TRUE(e.meta.deletes().has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{2, 10}));
  EXPECT_EQ(e.meta.id(), seg.meta().id());
  const uint64_t word0 = ~uint64_t{0} & ~(uint64_t{1} << 3) & ~(uint64_t{1} << 7);
  const uint64_t word1 = (uint64_t{1} << 36) - 1;  // documents 64..99; bits 100..127 clear
  EXPECT_EQ(deletes_body(e, 10), deletes_file_body(100, {word0, word1}));
  // A reader of the new record sees the deletions.
  index::SegmentReader reread = index::testing::open_reader(index_, e.meta);
  EXPECT_EQ(reread.num_docs(), 98u);
  EXPECT_TRUE(reread.is_deleted(3) && reread.is_deleted(7) && !reread.is_deleted(8));

  // Document 7 again: the count stays 2, no file, the record of the first call stays.
  queue_.append(delete_op(12, {7}));
  index::Segment again = segment_of(e);
  ASSERT_TRUE(advance_deletes(again, e, 15).has_value());
  EXPECT_FALSE(deletes_body(e, 15).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{2, 10}));
  EXPECT_EQ(e.delete_cursor.current(), nullptr);

  // One more document: the new file holds the old deletions too.
  queue_.append(delete_op(16, {64}));
  index::Segment third = segment_of(e);
  ASSERT_TRUE(advance_deletes(third, e, 20).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{3, 20}));
  EXPECT_EQ(deletes_body(e, 20), deletes_file_body(100, {word0, word1 & ~uint64_t{1}}));
}

// A process that ended between writing a deletes file and saving meta.json left the file;
// the next writer numbers its operations from the last commit again and reaches its name.
TEST_F(ApplyDeletesTest, ADeletesFileLeftByAnEndedCommitIsReplaced) {
  SegmentEntry e = entry(10);
  const std::string left = e.meta.id().uuid_string() + ".10.del";
  {
    auto file = index_.directory().open_write(left).value();
    ASSERT_TRUE(file->write_all(deletes_file_body(10, {0})).has_value());
    ASSERT_TRUE(file->terminate_ref().has_value());
  }
  queue_.append(delete_op(5, {3}));
  index::Segment seg = segment_of(e);
  auto advanced = advance_deletes(seg, e, 10);
  ASSERT_TRUE(advanced.has_value()) << advanced.error().display();
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{1, 10}));
  EXPECT_EQ(deletes_body(e, 10), deletes_file_body(10, {0x3f7}));
}

TEST_F(ApplyDeletesTest, DeleteAboveTargetWaitsAndOneAtTargetIsApplied) {
  SegmentEntry e = entry(10);
  queue_.append(delete_op(20, {1}));
  index::Segment seg = segment_of(e);
  ASSERT_TRUE(advance_deletes(seg, e, 15).has_value());
  ASSERT_NE(e.delete_cursor.current(), nullptr);
  EXPECT_EQ(e.delete_cursor.current()->opstamp, 20u);
  EXPECT_FALSE(e.meta.deletes().has_value());
  index::Segment later = segment_of(e);
  ASSERT_TRUE(advance_deletes(later, e, 20).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{1, 20}));
}

TEST_F(ApplyDeletesTest, KnownDeletesWithoutPendingOnesAreWritten) {
  SegmentEntry e = entry(10);
  e.alive_bitset = common::BitSet::with_max_value_and_full(10);
  e.alive_bitset->remove(4);
  index::Segment seg = segment_of(e);
  ASSERT_TRUE(advance_deletes(seg, e, 3).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{1, 3}));
  EXPECT_EQ(deletes_body(e, 3), deletes_file_body(10, {0x3ef}));
  // The file holds the known deletes: the entry drops them, so a later target with nothing
  // pending leaves the segment unopened (its files are gone here, opening would fail).
  EXPECT_FALSE(e.alive_bitset.has_value());
  for (const auto& path : e.meta.file_paths()) {
    if (index_.directory().exists(path).value()) {
      ASSERT_TRUE(index_.directory().delete_file(path).has_value());
    }
  }
  index::Segment later = segment_of(e);
  ASSERT_TRUE(advance_deletes(later, e, 9).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{1, 3}));
}

TEST_F(ApplyDeletesTest, KnownDeletesTheFileAndPendingDeletesAllCount) {
  index::testing::SegmentOptions with_file;
  with_file.alive =
      std::vector<bool>{true, true, false, true, true, true, true, true, true, true};  // document 2
  with_file.delete_opstamp = 2;
  index::SegmentMeta meta =
      index::testing::write_segment(index_, std::vector<index::testing::FixtureDoc>(10), with_file);
  SegmentEntry e{meta, queue_.cursor(), common::BitSet::with_max_value_and_full(10)};
  e.alive_bitset->remove(1);
  queue_.append(delete_op(4, {3, 3}));
  index::Segment seg = segment_of(e);
  ASSERT_TRUE(advance_deletes(seg, e, 6).has_value());
  EXPECT_EQ(*e.meta.deletes(), (index::DeleteMeta{3, 6}));
  EXPECT_EQ(deletes_body(e, 6),
            (std::vector<uint8_t>{0x0A, 0, 0, 0, 0xF1, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ApplyDeletesTest, FailuresLeaveMetaAndWriteNothing) {
  SegmentEntry e = entry(10);
  SegmentEntry missing = entry_without_files(10);
  queue_.append(delete_op(1, {2}));
  queue_.append(delete_op(2, {3}, /*fails=*/true));
  index::Segment broken = segment_of(missing);
  auto not_opened = advance_deletes(broken, missing, 5);
  ASSERT_FALSE(not_opened.has_value());
  EXPECT_EQ(not_opened.error().kind(), error::ErrorKind::kOpenReadError);
  EXPECT_EQ(missing.delete_cursor.current()->opstamp, 1u);  // not moved

  index::Segment seg = segment_of(e);
  auto failed = advance_deletes(seg, e, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "System error.'weight failed'");
  EXPECT_EQ(e.delete_cursor.current()->opstamp, 2u);  // past the applied one, on the failing
  EXPECT_FALSE(e.meta.deletes().has_value());
  EXPECT_FALSE(deletes_body(e, 5).has_value());
}

TEST(ComputeDeletedBitsetTest, PerDocumentOpstampsDecide) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  queue.append(delete_op(6, {0, 1, 2}));
  index::SegmentReader reader = index::testing::reader_of_size(3);
  const std::vector<Opstamp> stamps{4, 5, 8};
  auto alive = common::BitSet::with_max_value_and_full(3);
  EXPECT_EQ(compute_deleted_bitset(alive, reader, cursor, stamps, 8).value(), true);
  EXPECT_FALSE(alive.contains(0));
  EXPECT_FALSE(alive.contains(1));
  EXPECT_TRUE(alive.contains(2));
  EXPECT_EQ(alive.len(), 1u);
  EXPECT_EQ(cursor.current(), nullptr);

  // A match that is younger than its delete changes nothing.
  queue.append(delete_op(7, {2}));
  EXPECT_EQ(compute_deleted_bitset(alive, reader, cursor, stamps, 8).value(), false);

  // An id beyond the mapping is a broken invariant, never an out-of-bounds read.
  queue.append(delete_op(8, {3}));
  EXPECT_THROW((void)compute_deleted_bitset(alive, reader, cursor, stamps, 8),
               kovadb::AssertionFailure);
}

}  // namespace
}  // namespace brennox::indexer
