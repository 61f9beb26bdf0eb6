/*
 * Pins the serialized form byte by byte and checks how the writer treats its inputs and its sink.
 * Small indexes are compared with literal bytes, larger ones by their size and selected entries on
 * both sides of the sparse and dense boundary. Other tests count the passes over the input
 * iterables, let the sink run out of space at many points, and feed row sets that cannot be
 * stored. The shared helper also compares the returned length with the bytes produced, so the
 * tests that go through it cover that as well.
 */
#include "text_engine/columnar/column_index/column_index_writer.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/columnar/column_index/optional_index_format.h"
#include "text_engine/columnar/column_index/owned_iterable_test_util.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

namespace oi = optional_index;
using Bytes8 = std::vector<uint8_t>;

std::unique_ptr<const Iterable<uint32_t>> rows(std::vector<uint32_t> v) {
  return std::make_unique<OwnedIterable>(std::move(v));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
Bytes8 write(SerializableColumnIndex index, uint32_t* len_out = nullptr) {
  common::VecSink sink;
  IoResult<uint32_t> len = serialize_column_index(std::move(index), sink);
  EXPECT_TRUE(len.has_value());
  EXPECT_EQ(*len, sink.buffer().size());
  if (len_out) *len_out = *len;
  return sink.take();
}

Bytes8 optional_bytes(std::vector<uint32_t> ids, uint32_t num_rows) {
  return write(SerializableColumnIndex::optional(rows(std::move(ids)), num_rows));
}

// The range is half open: iota(0, 5119) holds 5119 ids and ends at 5118.
std::vector<uint32_t> iota(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Bytes of the optional index between the code byte + VInt of 65536 (3 bytes) and the tail.
constexpr size_t kHead65536 = 1 + 3;

TEST(ColumnIndexWriterTest, SmallGoldens) {
  uint32_t len = 0;
  EXPECT_EQ(write(SerializableColumnIndex::full(), &len), Bytes8{0x00});
  EXPECT_EQ(len, 1u);
  // The high bit marks the last byte of a VInt, so 3 is stored as 0x83. With no rows there are
  // neither bodies nor records, just the block count of zero.
  EXPECT_EQ(optional_bytes({}, 3), (Bytes8{0x01, 0x83, 0x00, 0x00}));
  // After the VInt come ids 1 and 3, then the record: block 0 and count 2 stored as 1. The last
  // two bytes say there is one block.
  EXPECT_EQ(optional_bytes({1, 3}, 5),
            (Bytes8{0x01, 0x85, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
  // Rows in blocks 0 and 2: two records, block 1 takes no bytes.
  EXPECT_EQ(optional_bytes({7, 2 * 65536 + 1}, 3 * 65536),
            (Bytes8{0x01, 0x00, 0x00, 0x8C, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                    0x00, 0x00, 0x00, 0x02, 0x00}));
  // Row 65535 is the last in-block id of block 0, row 65536 the first of block 1.
  EXPECT_EQ(optional_bytes({65535, 65536}, 65537),
            (Bytes8{0x01, 0x01, 0x00, 0x84, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                    0x00, 0x00, 0x00, 0x02, 0x00}));
}

TEST(ColumnIndexWriterTest, MultivaluedGoldens) {
  const std::vector<uint64_t> offsets = {0, 2, 3};
  common::VecSink blob;
  // The expected offsets come from the codec itself, so this test fixes the layout around them and
  // not their encoding.
  ASSERT_TRUE(serialize_u64_based_column_values(offsets, kOffsetCodecs, blob).has_value());

  auto starts = std::make_unique<OwnedIterable>(std::vector<uint32_t>{0, 2, 3});
  Bytes8 expected = {0x02, 0x83, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  expected.insert(expected.end(), blob.buffer().begin(), blob.buffer().end());
  // 0x0B is the 11 bytes of the set: one for the VInt, four for two ids, four for the record and
  // two for the block count. The cardinality byte is not included.
  expected.insert(expected.end(), {0x0B, 0x00, 0x00, 0x00});
  EXPECT_EQ(write(SerializableColumnIndex::multivalued(
                {SerializableOptionalIndex{rows({0, 2}), 3}, std::move(starts)})),
            expected);

  // No document with a value: an empty set and the single start offset 0.
  common::VecSink zero_blob;
  const std::vector<uint64_t> zero = {0};
  ASSERT_TRUE(serialize_u64_based_column_values(zero, kOffsetCodecs, zero_blob).has_value());
  Bytes8 empty = {0x02, 0x00, 0x82, 0x00, 0x00};  // VInt 256 takes two bytes
  empty.insert(empty.end(), zero_blob.buffer().begin(), zero_blob.buffer().end());
  // Two VInt bytes and two block count bytes make a length of 4.
  empty.insert(empty.end(), {0x04, 0x00, 0x00, 0x00});
  EXPECT_EQ(write(SerializableColumnIndex::multivalued(
                {SerializableOptionalIndex{rows({}), 256}, rows({0})})),
            empty);
}

TEST(ColumnIndexWriterTest, SparseAndDenseBodies) {
  // 5119 values are sparse (2 bytes each), 5120 dense (10240 bytes).
  const Bytes8 sparse = optional_bytes(iota(0, 5119), 65536);
  // The 4 is the single block record and the 2 is the block count.
  ASSERT_EQ(sparse.size(), kHead65536 + 10238 + 4 + 2);
  // The last id, 5118, is 0x13FE and is stored low byte first.
  EXPECT_EQ(sparse[kHead65536 + 2 * 5118], 0xFE);
  EXPECT_EQ(sparse[kHead65536 + 2 * 5118 + 1], 0x13);

  const Bytes8 dense = optional_bytes(iota(0, 5120), 65536);
  ASSERT_EQ(dense.size(), kHead65536 + 10240 + 4 + 2);
  const uint8_t* body = dense.data() + kHead65536;
  for (uint32_t i = 0; i < oi::kDenseEntries; ++i) {
    // 5120 ids fill 5120 / 64 = 80 words; every later entry is empty and repeats the total of
    // 5120.
    const bool full = i < 80;
    ASSERT_EQ(oi::dense_word(body, i), full ? ~uint64_t{0} : 0) << i;
    ASSERT_EQ(oi::dense_running_count(body, i), full ? 64 * i : 5120) << i;
  }
  // Record: block 0, 5120 values stored as 5119; one block.
  EXPECT_EQ((Bytes8(dense.end() - 6, dense.end())), (Bytes8{0x00, 0x00, 0xFF, 0x13, 0x01, 0x00}));

  // Row 65535 in a dense block is bit 63 of entry 1023, with no zero entries after it.
  std::vector<uint32_t> ids = iota(0, 5119);
  // This is the 5120th id, just enough to make the block dense. The running count of its entry is
  // 5119, because an entry counts only the ids before it.
  ids.push_back(65535);
  const Bytes8 last = optional_bytes(ids, 65536);
  ASSERT_EQ(last.size(), kHead65536 + 10240 + 4 + 2);
  EXPECT_EQ(oi::dense_word(last.data() + kHead65536, 1023), uint64_t{1} << 63);
  EXPECT_EQ(oi::dense_running_count(last.data() + kHead65536, 1023), 5119);
  EXPECT_EQ(oi::dense_word(last.data() + kHead65536, 1022), 0u);

  // A gap of empty entries inside a dense block carries the running count across.
  std::vector<uint32_t> gap = iota(0, 5000);
  // These 200 ids bring the block to 5200, and they end in entry 940, so entry 1023 sees the full
  // total.
  for (uint32_t v = 60000; v < 60200; ++v) gap.push_back(v);
  const Bytes8 g = optional_bytes(gap, 65536);
  const uint8_t* gb = g.data() + kHead65536;
  EXPECT_EQ(oi::dense_running_count(gb, 79), 64 * 78 + 8);  // entry 78 holds ids 4992..4999
  EXPECT_EQ(oi::dense_word(gb, 79), 0u);
  EXPECT_EQ(oi::dense_running_count(gb, 60000 / 64), 5000);
  EXPECT_EQ(oi::dense_running_count(gb, 1023), 5200);

  // All 65536 rows: dense, count stored as FF FF.
  const Bytes8 all = optional_bytes(iota(0, 65536), 65536);
  EXPECT_EQ((Bytes8(all.end() - 6, all.end())), (Bytes8{0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00}));
}

TEST(ColumnIndexWriterTest, OnePassOverTheRowsAndTwoOverTheOffsets) {
  // The counters rise with the passes made over each iterable. The offsets are read twice by their
  // encoder, so an iterable given as start_offsets has to yield the same values on a second pass.
  int id_passes = 0;
  int start_passes = 0;
  (void)write(SerializableColumnIndex::multivalued(
      {SerializableOptionalIndex{std::make_unique<OwnedIterable>(iota(0, 9000), &id_passes), 9000},
       std::make_unique<OwnedIterable>(iota(0, 9001), &start_passes)}));
  EXPECT_EQ(id_passes, 1);
  EXPECT_EQ(start_passes, 2);
}

// Accepts `budget` bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  // A write larger than the remaining budget is refused whole and takes nothing from it, so
  // `written` cannot exceed the initial budget.
  IoResult<size_t> write(Bytes bytes) override {
    if (bytes.size() > budget_) return kovadb::unexpected(common::other_error("disk full"));
    budget_ -= bytes.size();
    written += bytes.size();
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  size_t written = 0;

 private:
  size_t budget_;
};

TEST(ColumnIndexWriterTest, ErrorsOfTheSinkAndOfTheInput) {
  // Gives a dense block 0 with 6000 ids and a sparse block 1 with one, so failures can hit both
  // kinds of body. The 6001 rows need 6002 start offsets.
  std::vector<uint32_t> ids = iota(0, 6000);
  ids.push_back(70000);
  bool succeeded = false;
  // Each round allows seven more bytes, moving the point of failure through the output until the
  // whole index fits.
  for (size_t budget = 0; budget < 20000 && !succeeded; budget += 7) {
    FailingSink sink(budget);
    IoResult<uint32_t> r = serialize_column_index(
        SerializableColumnIndex::multivalued(
            {SerializableOptionalIndex{rows(ids), 80000}, rows(iota(0, 6002))}),
        sink);
    if (r.has_value()) {
      EXPECT_EQ(*r, sink.written);
      succeeded = true;
      continue;
    }
    EXPECT_EQ(r.error().message(), "disk full");
    EXPECT_LE(sink.written, budget);
  }

  // Without this, a loop in which every budget failed would pass unnoticed.
  EXPECT_TRUE(succeeded);

  // One row in each of the 65536 blocks cannot be counted in 16 bits.
  std::vector<uint32_t> spread(65536);
  // The highest row is 65535 << 16, or 4294901760, so num_rows has to be close to the 32-bit
  // maximum for the range check to let it through.
  for (uint32_t b = 0; b < 65536; ++b) spread[b] = b << 16;
  common::VecSink sink;
  IoResult<uint32_t> r =
      serialize_column_index(SerializableColumnIndex::optional(rows(spread), ~uint32_t{0}), sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().message(), kTooManyBlocks);
  // 65535 blocks still fit.
  spread.pop_back();
  common::VecSink ok;
  EXPECT_TRUE(
      serialize_column_index(SerializableColumnIndex::optional(rows(spread), ~uint32_t{0}), ok)
          .has_value());

  // After the first 3 the lowest row accepted is 4. Broken row order is a failed check that
  // throws, unlike the errors above, which are returned.
  EXPECT_THROW((void)optional_bytes({3, 3}, 5), kovadb::AssertionFailure);
  // With five rows the last valid one is 4.
  EXPECT_THROW((void)optional_bytes({5}, 5), kovadb::AssertionFailure);
}

}  // namespace
}  // namespace brennox::columnar
