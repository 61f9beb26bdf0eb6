/*
 * Tests the columnar container around the columns: its footer, the directory of column keys and
 * byte ranges, the writer's memory accounting, and merging of stores. Most cases use stores
 * without columns, whose complete bytes can be predicted for a given row count, so writer and
 * merge output is compared byte for byte and corrupt input is made by changing single bytes. Data
 * flows from a writer or serializer into a VecSink, and from there through a FileSlice into a
 * ColumnarReader, which the merge takes as input.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "text_engine/columnar/columnar/merge.h"
#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {
namespace {

std::vector<uint8_t> empty_store(uint32_t rows) {
  common::VecSink sink;
  ColumnarWriter w;
  EXPECT_TRUE(w.serialize(rows, sink));
  return sink.take();
}

// Builds the 52 bytes expected of a store without columns. Only the four bytes at offset 40 depend
// on the row count; 1000 becomes E8 03 00 00 on a little-endian host. The corruption tests also
// start from this image.
std::vector<uint8_t> expected_empty(uint32_t rows) {
  std::vector<uint8_t> b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0,    0,    0,   0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,    32,   0,   0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0x71, 0x77, 0x42};
  std::memcpy(b.data() + 40, &rows, 4);
  return b;
}

TEST(ColumnarWriter, FreshWriterMemoryAndEmptyStoreBytes) {
  EXPECT_EQ(ColumnarWriter().memory_usage(), 0u);
  for (uint32_t rows : {0u, 3u, 1000u}) EXPECT_EQ(empty_store(rows), expected_empty(rows));
}

// A map and the shared arena come with their first use; from then on their pages count
// whole, however little of them is written.
TEST(ColumnarWriter, MemoryCountsWholePagesOfWhatIsInUse) {
  constexpr uint64_t kPage = 1'048'576;
  constexpr uint64_t kFreshTable = 4 * 8;
  ColumnarWriter w;
  w.declare_column("n", ColumnType::kU64, false);
  EXPECT_EQ(w.memory_usage(), kPage + kFreshTable);  // the numerical map; no value yet
  w.record_numerical(0, "n", NumericalValue::u64(7));
  // The first value brings in the shared arena and with it a second page. The 99 values that
  // follow fit in that page, so the total stays put.
  EXPECT_EQ(w.memory_usage(), 2 * kPage + kFreshTable);
  for (uint32_t row = 1; row < 100; ++row) w.record_numerical(row, "n", NumericalValue::u64(row));
  EXPECT_EQ(w.memory_usage(), 2 * kPage + kFreshTable);
  w.record_str(3, "s", "x");  // the Str map and its column's dictionary
  // One more page but two more tables: the Str map brings a page and a table, while the dictionary
  // adds only its table. The total is 3 * 1,048,576 + 96 bytes.
  EXPECT_EQ(w.memory_usage(), 3 * kPage + 3 * kFreshTable);
}

TEST(ColumnarSerializer, ColumnKeysAndRanges) {
  common::VecSink sink;
  {
    ColumnarSerializer s(sink);
    // The third name is written as two adjacent literals because a hex escape takes in as many hex
    // digits as follow, and "\x01b" would be the single character 0x1B. It begins with "a" too, so
    // it also shows that a lookup of "a" matches the whole name and not a prefix.
    for (auto [name, type] : {std::pair{"a", ColumnType::kU64},
                              {"a", ColumnType::kStr},
                              {"a\x01"
                               "b",
                               ColumnType::kF64}}) {
      ColumnSerializer c = s.start_column(name, type);
      ASSERT_TRUE(c.write_all(common::as_bytes("xyz")));
      // Each column is finalized before the next one starts, and that fixes its byte range. With
      // three bytes apiece the ranges are 0 to 3, 3 to 6 and 6 to 9.
      ASSERT_TRUE(c.finalize());
    }
    ASSERT_TRUE(s.finish(7));
  }
  auto reader = ColumnarReader::open(common::FileSlice::from(sink.buffer()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_rows(), 7u);
  auto a = reader->read_columns("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].column_type(), ColumnType::kU64);
  EXPECT_EQ((*a)[1].column_type(), ColumnType::kStr);
  EXPECT_EQ((*a)[1].file_slice().range(), (common::ByteRange{3, 6}));
  EXPECT_TRUE(reader->read_columns("b")->empty());
  auto all = reader->iter_columns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].first,
            "a\x01"
            "b");
  EXPECT_EQ((*all)[2].second.file_slice().range(), (common::ByteRange{6, 9}));
}

TEST(ColumnarReader, EmptyStoreAndCorruptFooters) {
  auto reader = ColumnarReader::open(common::FileSlice::from(expected_empty(3)));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_rows(), 3u);
  EXPECT_TRUE(reader->read_columns("text")->empty());
  EXPECT_TRUE(reader->iter_columns()->empty());

  std::vector<uint8_t> v1 = expected_empty(3);
  // The value at offset 44 may be 1 as well as the 2 that the writer emits; 3 is refused below.
  v1[44] = 1;
  EXPECT_TRUE(ColumnarReader::open(common::FileSlice::from(v1)));

  // Expects the open to fail and returns the error message, so callers can compare the text or, as
  // in the last two cases, settle for the refusal.
  auto refused = [](std::vector<uint8_t> bytes) {
    auto r = ColumnarReader::open(common::FileSlice::from(std::move(bytes)));
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  std::vector<uint8_t> b = expected_empty(3);
  b[51] = 0x43;
  EXPECT_EQ(refused(b), "Invalid data");
  b = expected_empty(3);
  b[44] = 3;
  EXPECT_EQ(refused(b), "Invalid data");
  b = expected_empty(3);
  // The footer takes the last 20 bytes, so 19 bytes cannot hold one.
  refused(std::vector<uint8_t>(b.end() - 19, b.end()));
  // Exactly 32 bytes precede the footer, so a directory length of 33 is the smallest that
  // overruns.
  b[32] = 33;  // directory longer than the bytes before the footer
  refused(b);
}

TEST(MergeColumnStores, EmptyStoresStackedAndShuffled) {
  std::vector<std::vector<uint8_t>> files = {empty_store(10), empty_store(20), empty_store(5)};
  std::vector<ColumnarReader> readers;
  for (auto& f : files) readers.push_back(*ColumnarReader::open(common::FileSlice::from(f)));
  std::vector<const ColumnarReader*> ptrs;
  // Pointers are taken only once readers is complete, because a push_back that reallocates would
  // leave earlier ones dangling.
  for (auto& r : readers) ptrs.push_back(&r);

  MergeRowOrder stacked = build_merge_row_order(ptrs, MergeDocMapping{});
  ASSERT_TRUE(stacked.is_stack());
  // This reference points into stacked, so it must be used before stacked is moved into the merge
  // below. Store 1 covers rows 10 to 30, following the 10 rows of store 0.
  const auto& stack = std::get<StackMergeOrder>(stacked.order);
  EXPECT_EQ(stack.row_range(1), (std::pair<uint32_t, uint32_t>{10, 30}));
  common::VecSink out;
  ASSERT_TRUE(merge_column_stores(ptrs, {}, std::move(stacked), out));
  EXPECT_EQ(out.buffer(), expected_empty(35));

  MergeDocMapping mapping;
  // Takes rows from the three stores in turn: new row 7 maps to store 1, row 2. Each store
  // supplies its rows 0 to 4, which the smallest one, with 5 rows, just covers. The merged store
  // has 15 rows instead of 35.
  for (uint32_t d = 0; d < 15; ++d) mapping.new_to_old.push_back({d % 3, d / 3});
  mapping.alive_bitsets.resize(3);
  mapping.has_deletes = true;
  MergeRowOrder shuffled = build_merge_row_order(ptrs, std::move(mapping));
  common::VecSink out2;
  ASSERT_TRUE(merge_column_stores(ptrs, {}, std::move(shuffled), out2));
  EXPECT_EQ(out2.buffer(), expected_empty(15));

  common::VecSink out3;
  ASSERT_TRUE(merge_column_stores({}, {}, build_merge_row_order({}, MergeDocMapping{}), out3));
  EXPECT_EQ(out3.buffer(), expected_empty(0));
}

TEST(MergeColumnStores, RequiredColumnConflict) {
  std::vector<uint8_t> file = empty_store(4);
  ColumnarReader reader = *ColumnarReader::open(common::FileSlice::from(file));
  const ColumnarReader* ptrs[] = {&reader};
  // I64 and U64 are distinct types but both numerical, so one name cannot be required as both.
  const std::pair<std::string, ColumnType> conflict[] = {{"n", ColumnType::kI64},
                                                         {"n", ColumnType::kU64}};
  common::VecSink sink;
  auto r = merge_column_stores(ptrs, conflict, build_merge_row_order(ptrs, {}), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().message(),
            "Required column conflicts with another required column of the same type category.");
  // The conflict is detected before any output is written, so a refused merge leaves the sink
  // empty.
  EXPECT_TRUE(sink.buffer().empty());
}

}  // namespace
}  // namespace brennox::columnar
