/*
 * Checks that the typed view over an inner column converts values on the way out and range ends on
 * the way in, and leaves the search itself to that column. The in-memory column used here notes
 * the last range it was handed, so a test can assert on the internal bounds as well as on the rows
 * found. One case goes through a serialised bit-packed blob instead, and the last one stacks two
 * views.
 */
#include "text_engine/columnar/column_values/column_values.h"

#include <algorithm>
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

// An in-memory column of internal values that records the range handed to its search.
class RecordingColumn final : public ColumnValues<uint64_t> {
 public:
  explicit RecordingColumn(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t get_val(uint32_t idx) const override { return values_.at(idx); }
  uint64_t min_value() const override { return *std::min_element(values_.begin(), values_.end()); }
  uint64_t max_value() const override { return *std::max_element(values_.begin(), values_.end()); }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }
  void get_row_ids_for_value_range(ValueRange<uint64_t> range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    last_range = range;
    // The base scan appends to `hits`, which the tests below count on.
    ColumnValues<uint64_t>::get_row_ids_for_value_range(range, rows, hits);
  }
  mutable ValueRange<uint64_t> last_range{0, 0};

 private:
  std::vector<uint64_t> values_;
};

template <typename T>
using View = MonotonicMappingColumn<RecordingColumn, InternalToValue<T>, uint64_t>;

template <typename T>
std::vector<uint64_t> internal(std::initializer_list<T> values) {
  std::vector<uint64_t> out;
  for (T v : values) out.push_back(MonotonicallyMappableToU64<T>::to_u64(v));
  return out;
}

TEST(TypedViewTest, F64ViewReadsAndSearchesInTotalOrder) {
  View<double> view(RecordingColumn(internal<double>({-1.5, 0.0, 2.0, -0.0, 3.0})));
  EXPECT_EQ(view.get_val(0), -1.5);
  // -0.0 == 0.0 holds for doubles, so the sign has to be checked on the bits.
  EXPECT_EQ(std::bit_cast<uint64_t>(view.get_val(3)), 0x8000000000000000ull);
  EXPECT_EQ(view.min_value(), -1.5);
  EXPECT_EQ(view.max_value(), 3.0);
  std::vector<uint32_t> hits;
  view.get_row_ids_for_value_range({-1.5, 2.0}, {0, 5}, hits);
  // In total order -0.0 sits just below 0.0, so row 3 falls inside the range too, while 3.0 in row
  // 4 does not.
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1, 2, 3}));
  // A negative double is stored with all its bits flipped and a positive one with the top bit set,
  // which makes unsigned order follow numeric order.
  EXPECT_EQ(view.inner().last_range.lo, ~std::bit_cast<uint64_t>(-1.5));
  EXPECT_EQ(view.inner().last_range.hi, std::bit_cast<uint64_t>(2.0) | kTopBit);
}

TEST(TypedViewTest, BatchReadsMatchSingleReads) {
  std::vector<uint64_t> raw;
  // These read as -25, -22 and so on up to 32, so both signs are covered.
  for (uint64_t i = 0; i < 20; ++i) raw.push_back(kTopBit + i * 3 - 25);
  View<int64_t> view{RecordingColumn(raw)};
  // The sizes exercise the blocks of four in column_ops::get_vals: nothing, a tail alone, one
  // block, a block with a tail, and two blocks.
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u}) {
    std::vector<uint32_t> idx;
    for (size_t i = 0; i < n; ++i) idx.push_back(static_cast<uint32_t>((i * 7) % 20));
    std::vector<int64_t> out(n);
    std::vector<std::optional<int64_t>> opt(n);
    view.get_vals(idx, out);
    view.get_vals_opt(idx, opt);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], view.get_val(idx[i]));
      ASSERT_TRUE(opt[i].has_value());
      EXPECT_EQ(*opt[i], out[i]);
    }
  }
  std::vector<uint32_t> three = {0, 1, 2};
  std::vector<int64_t> four(4);
  try {
    view.get_vals(three, four);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: indexes.len() == output.len()");
  }
  std::vector<int64_t> range(3);
  view.get_range(5, range);
  EXPECT_EQ(range, (std::vector<int64_t>{view.get_val(5), view.get_val(6), view.get_val(7)}));
  // An empty output reads no row at all.
  std::vector<int64_t> none;
  view.get_range(19, none);
}

TEST(TypedViewTest, RangeEndsPassThroughConverted) {
  View<int64_t> i64_view(RecordingColumn(internal<int64_t>({-10, 0, 5, 6})));
  std::vector<uint32_t> hits = {42};
  i64_view.get_row_ids_for_value_range({-5, 5}, {0, 4}, hits);
  EXPECT_EQ(i64_view.inner().last_range.lo, kTopBit - 5);
  EXPECT_EQ(i64_view.inner().last_range.hi, kTopBit + 5);
  EXPECT_EQ(hits, (std::vector<uint32_t>{42, 1, 2}));  // the default scan appends

  // An inverted range reaches the inner column unchanged.
  i64_view.get_row_ids_for_value_range({5, -5}, {0, 4}, hits);
  EXPECT_EQ(i64_view.inner().last_range.lo, kTopBit + 5);
  // The low end now lies above the high end, so the scan finds nothing and the three earlier hits
  // stay.
  EXPECT_EQ(hits.size(), 3u);

  View<bool> bool_view(RecordingColumn({0, 1, 0, 7}));
  EXPECT_EQ(bool_view.get_val(0), false);
  EXPECT_EQ(bool_view.get_val(1), true);
  EXPECT_EQ(bool_view.get_val(3), true);
  hits.clear();
  bool_view.get_row_ids_for_value_range({true, true}, {0, 4}, hits);
  EXPECT_EQ(bool_view.inner().last_range.lo, 1u);
  EXPECT_EQ(bool_view.inner().last_range.hi, 1u);
  // Row 3 reads as true but holds 7, and true converts to exactly 1, so the search does not find
  // it.
  EXPECT_EQ(hits, (std::vector<uint32_t>{1}));
}

TEST(TypedViewTest, BitpackedViewReplacesHitsOnInvertedRange) {
  common::VecSink sink;
  std::vector<uint64_t> values = internal<int64_t>({-3, 4, -3, 9});
  ASSERT_TRUE(
      serialize_u64_based_column_values(std::span<const uint64_t>(values), kDefaultCodecs, sink)
          .has_value());
  auto column = load_u64_based_column_values<int64_t>(SharedBytes(sink.take()));
  ASSERT_TRUE(column.has_value());
  std::vector<uint32_t> hits = {1, 2, 3};
  (*column)->get_row_ids_for_value_range({5, -5}, {0, 4}, hits);
  // The bit-packed search empties `hits` even when no row can match, unlike the appending scan
  // above.
  EXPECT_TRUE(hits.empty());
  (*column)->get_row_ids_for_value_range({-3, 4}, {0, 4}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ((*column)->min_value(), -3);
  EXPECT_EQ((*column)->max_value(), 9);
  // The concrete view is recoverable behind the interface.
  using BitpackedI64 = ReaderView<BitpackedReader, int64_t>;
  EXPECT_NE(dynamic_cast<const BitpackedI64*>(column->get()), nullptr);
}

TEST(TypedViewTest, Iteration) {
  View<uint32_t> empty(RecordingColumn({}));
  EXPECT_FALSE(empty.iter()->next().has_value());

  // The view keeps the low 32 bits, so the first value reads as 5.
  View<uint32_t> three(RecordingColumn({(uint64_t{1} << 32) + 5, 6, 7}));
  auto it = three.iter();
  EXPECT_EQ(it->size_hint().first, 3u);
  EXPECT_EQ(it->next(), 5u);
  EXPECT_EQ(it->size_hint().second, 2u);
  auto it2 = three.iter();
  EXPECT_EQ(it2->nth(1), 6u);
  auto it3 = three.iter();
  // Running out while skipping leaves the iterator exhausted, so the call after it yields nothing
  // either.
  EXPECT_FALSE(it3->nth(5).has_value());
  EXPECT_FALSE(it3->next().has_value());
  // Three of the five steps succeed, so 2 are left.
  EXPECT_EQ(three.iter()->advance_by(5), 2u);
}

TEST(TypedViewTest, MergeDirectionOverASharedColumn) {
  // A typed i64 column seen again as internal values.
  auto typed = std::make_shared<const View<int64_t>>(RecordingColumn(internal<int64_t>({-1, 7})));
  MonotonicMappingColumn<std::shared_ptr<const ColumnValues<int64_t>>,
                         StrictlyMonotonicMappingToInternal<int64_t>, int64_t>
      back(typed);
  EXPECT_EQ(back.get_val(0), kTopBit - 1);
  EXPECT_EQ(back.max_value(), kTopBit + 7);
  std::vector<uint32_t> hits;
  // The range becomes 0 up to the largest int64_t in the outer view and internal values again in
  // the inner one. The two conversions cancel out, so the recording column sees kTopBit.
  back.get_row_ids_for_value_range({kTopBit, ~uint64_t{0}}, {0, 2}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{1}));
  EXPECT_EQ(typed->inner().last_range.lo, kTopBit);
}

}  // namespace
}  // namespace brennox::columnar
