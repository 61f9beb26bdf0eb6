/*
 * Checks the merged column index of stacked and shuffled orders against rows, start offsets and
 * cardinalities worked out by hand. Inputs are serialized and opened again, so the merge works on
 * opened indexes as it would on stored ones. The merge helper drains the lazy result into plain
 * vectors, and the tests compare those. Separate cases cover the cardinality alone and orders that
 * do not fit their inputs.
 */
#include "text_engine/columnar/column_index/merge_column_index.h"

#include <gtest/gtest.h>

#include "text_engine/columnar/column_index/owned_iterable_test_util.h"
#include "text_engine/columnar/column_values/u64_based.h"

namespace brennox::columnar {
namespace {

using U32s = std::vector<uint32_t>;

// Round-trips a description through its bytes and opens it as format version 2, so a failure to
// serialize shows up here rather than in the merge under test.
ColumnIndex open_index(SerializableColumnIndex index) {
  common::VecSink sink;
  EXPECT_TRUE(serialize_column_index(std::move(index), sink).has_value());
  return *open_column_index(SharedBytes(sink.take()), 2);
}

ColumnIndex optional_index(U32s rows, uint32_t num_rows) {
  return open_index(SerializableColumnIndex::optional(
      std::make_unique<OwnedIterable>(std::move(rows)), num_rows));
}

// A multi-valued index over rows with these value counts, in the format of `version`.
ColumnIndex multivalued_index(const U32s& counts, uint32_t version = 2) {
  // Version 1 keeps a start offset for every row, valueless ones included: counts {2, 0, 1} give
  // starts {0, 2, 2, 3}, and the repeated 2 marks the empty row.
  if (version == 1) {
    std::vector<uint64_t> starts = {0};
    for (uint32_t c : counts) starts.push_back(starts.back() + c);
    std::vector<uint8_t> bytes = {0x02};
    common::VecSink blob;
    EXPECT_TRUE(serialize_u64_based_column_values(starts, kOffsetCodecs, blob).has_value());
    bytes.insert(bytes.end(), blob.buffer().begin(), blob.buffer().end());
    return *open_column_index(SharedBytes(std::move(bytes)), 1);
  }
  // Version 2 lists only the rows with values and gives offsets for those alone: counts {2, 0, 1}
  // give rows {0, 2} and starts {0, 2, 3}.
  U32s rows, starts = {0};
  for (uint32_t r = 0; r < counts.size(); ++r) {
    if (counts[r] == 0) continue;
    rows.push_back(r);
    starts.push_back(starts.back() + counts[r]);
  }
  return open_index(SerializableColumnIndex::multivalued(
      {SerializableOptionalIndex{std::make_unique<OwnedIterable>(rows),
                                 static_cast<uint32_t>(counts.size())},
       std::make_unique<OwnedIterable>(starts)}));
}

// Drains the iterable twice through fresh iterators, because the merged views are recomputed on
// every pass and must not depend on state left by an earlier one.
U32s collect(const Iterable<uint32_t>& it) {
  U32s out;
  for (int pass = 0; pass < 2; ++pass) {  // every pass gives the same values
    U32s got;
    auto i = it.boxed_iter();
    while (auto v = i->next()) got.push_back(*v);
    if (pass == 1) {
      EXPECT_EQ(got, out);
    }
    out = std::move(got);
  }
  return out;
}

MergeRowOrder stacked(U32s rows) { return MergeRowOrder{StackMergeOrder::from_num_rows(rows)}; }

// Starts from a full set of num_rows bits and clears the deleted rows, so a set bit means alive.
common::ReadOnlyBitSet alive_bits(uint32_t num_rows, const U32s& deleted) {
  common::BitSet bits = common::BitSet::with_max_value_and_full(num_rows);
  for (uint32_t d : deleted) bits.remove(d);
  return common::ReadOnlyBitSet::open(SharedBytes(bits.serialize_to_vec()));
}

// A merge result copied out of its lazy views. For a full result rows and starts stay empty and
// num_rows stays 0; for an optional one only starts stays empty.
struct Merged {
  Cardinality cardinality;
  U32s rows;
  U32s starts;
  uint32_t num_rows = 0;
};

// The result borrows both arguments, so everything is collected before returning; callers can then
// pass temporaries.
Merged merge(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
  auto r = merge_column_index(indexes, order);
  EXPECT_TRUE(r.has_value());
  Merged m{r->cardinality(), {}, {}, 0};
  if (auto* o = std::get_if<SerializableOptionalIndex>(&r->index)) {
    m.rows = collect(*o->non_null_row_ids);
    m.num_rows = o->num_rows;
  } else if (auto* mv = std::get_if<SerializableMultivalueIndex>(&r->index)) {
    m.rows = collect(*mv->doc_ids_with_values.non_null_row_ids);
    m.num_rows = mv->doc_ids_with_values.num_rows;
    m.starts = collect(*mv->start_offsets);
  }
  return m;
}

TEST(MergeColumnIndex, StackedGoldens) {
  // Inputs begin at merged rows 0, 3 and 5. The full one gives rows 0 to 2, the empty one nothing,
  // and optional rows 1 and 3 become 6 and 8.
  Merged m = merge({ColumnIndex::full(), ColumnIndex::empty(2), optional_index({1, 3}, 4)},
                   stacked({3, 2, 4}));
  EXPECT_EQ(m.cardinality, Cardinality::kOptional);
  EXPECT_EQ(m.rows, (U32s{0, 1, 2, 6, 8}));
  EXPECT_EQ(m.num_rows, 9u);

  // Both input formats must merge to the same result. The full input adds one value to each of
  // rows 0 and 1; counts {2, 0, 1} then land on rows 2 to 4, where row 3 is left out of both
  // lists.
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    m = merge({ColumnIndex::full(), multivalued_index({2, 0, 1}, version)}, stacked({2, 3}));
    EXPECT_EQ(m.cardinality, Cardinality::kMultivalued);
    EXPECT_EQ(m.rows, (U32s{0, 1, 2, 4}));
    EXPECT_EQ(m.starts, (U32s{0, 1, 2, 4, 5}));
    EXPECT_EQ(m.num_rows, 5u);
  }

  // An empty input without rows must not make the result optional, and a merge of no inputs counts
  // as full.
  EXPECT_EQ(merge({ColumnIndex::empty(0), ColumnIndex::full()}, stacked({0, 5})).cardinality,
            Cardinality::kFull);
  EXPECT_EQ(merge({}, stacked({})).cardinality, Cardinality::kFull);
  // Optional below a multivalued input: each of its rows counts one value.
  m = merge({optional_index({1}, 3), multivalued_index({0, 3})}, stacked({3, 2}));
  EXPECT_EQ(m.rows, (U32s{1, 4}));
  EXPECT_EQ(m.starts, (U32s{0, 1, 4}));
}

TEST(MergeColumnIndex, ShuffledGoldensAndLoweredCardinality) {
  // Segment 0: counts 1, 0, 3 (row 1 deleted); segment 1: Full.
  ShuffleMergeOrder s;
  // Each pair is an input number and a row in that input. The new rows take 1, 3 and 1 values in
  // this order, hence the starts 0, 1, 4, 5; the deleted row 1 of input 0 is not named.
  s.new_row_id_to_old_row_id = {{1, 0}, {0, 2}, {0, 0}};
  s.alive_bitsets = {alive_bits(3, {1}), std::nullopt};
  MergeRowOrder order{std::move(s)};
  Merged m = merge({multivalued_index({1, 0, 3}), ColumnIndex::full()}, order);
  EXPECT_EQ(m.cardinality, Cardinality::kMultivalued);
  EXPECT_EQ(m.rows, (U32s{0, 1, 2}));
  EXPECT_EQ(m.starts, (U32s{0, 1, 4, 5}));
  EXPECT_EQ(m.num_rows, 3u);

  struct Case {
    const char* name;
    ColumnIndex index;
    U32s deleted;
    bool has_bitset;
    Cardinality expected;
  };
  // Each case is one input of four rows. Cardinality follows the rows left alive, so deleting the
  // only row with two values lowers a multivalued input. Without a bitset the input's own
  // cardinality stands, even if every row holds one value.
  const Case cases[] = {
      {"optional, alive rows all valued",
       optional_index({0, 2}, 4),
       {1, 3},
       true,
       Cardinality::kFull},
      {"optional, everything deleted",
       optional_index({0, 2}, 4),
       {0, 1, 2, 3},
       true,
       Cardinality::kFull},
      {"optional, a valueless row alive",
       optional_index({0, 2}, 4),
       {0},
       true,
       Cardinality::kOptional},
      {"multivalued, one value left",
       multivalued_index({1, 2, 0, 1}),
       {1},
       true,
       Cardinality::kOptional},
      {"multivalued, single values",
       multivalued_index({1, 2, 1, 1}),
       {1},
       true,
       Cardinality::kFull},
      {"multivalued without bitset",
       multivalued_index({1, 1, 1, 1}),
       {},
       false,
       Cardinality::kMultivalued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShuffleMergeOrder o;
    // The order names just the rows that are not deleted, so it agrees with the alive bitset built
    // from the same list.
    for (uint32_t r = 0; r < 4; ++r) {
      if (std::find(c.deleted.begin(), c.deleted.end(), r) == c.deleted.end()) {
        o.new_row_id_to_old_row_id.push_back({0, r});
      }
    }
    o.alive_bitsets.push_back(c.has_bitset ? std::optional(alive_bits(4, c.deleted))
                                           : std::nullopt);
    const MergeRowOrder order2{std::move(o)};
    EXPECT_EQ(merged_cardinality(std::span(&c.index, 1), order2), c.expected);
  }

  // Shuffled optional result: merged positions of the old rows with a value.
  ShuffleMergeOrder o;
  // New rows 0 and 1 come from old rows without a value, while new rows 2 and 3 come from row 0 of
  // input 1 and row 1 of input 0, which have one.
  o.new_row_id_to_old_row_id = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  o.alive_bitsets = {std::nullopt, std::nullopt};
  m = merge({optional_index({1}, 2), optional_index({0}, 2)}, MergeRowOrder{std::move(o)});
  EXPECT_EQ(m.cardinality, Cardinality::kOptional);
  EXPECT_EQ(m.rows, (U32s{2, 3}));
  EXPECT_EQ(m.num_rows, 4u);
}

TEST(MergeColumnIndex, OrderNotFittingTheInputsIsAnError) {
  EXPECT_FALSE(merge_column_index({}, stacked({3})).has_value());
  ShuffleMergeOrder o;
  // The bitset list matches the single input in length, so the only mismatch is the address naming
  // input 1.
  o.new_row_id_to_old_row_id = {{1, 0}};
  o.alive_bitsets = {std::nullopt};
  const std::vector<ColumnIndex> one = {ColumnIndex::full()};
  auto r = merge_column_index(one, MergeRowOrder{std::move(o)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace brennox::columnar
