/*
 * Checks the operation log that column writers append to a MemoryArena and the summaries kept
 * beside it. Recording a value appends a row-start operation when the row changes, then a value
 * operation, and the tests compare these bytes exactly, replay them through an iterator, or ask
 * the writer for its cardinality and numerical type. A writer's bytes live in the arena rather
 * than in the writer, so the same arena must be passed for recording and reading. The last test
 * covers the builder that turns row and value events into a multivalued index.
 */
#include "text_engine/columnar/columnar/column_writers.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/columnar/columnar/reader.h"
#include "text_engine/columnar/columnar/writer.h"

namespace brennox::columnar {
namespace {

using Ops = std::vector<uint8_t>;

Ops ops_of(const ColumnWriter& c, const stacker::MemoryArena& arena) {
  Ops out;
  c.values.read_to_end(arena, out);
  return out;
}

// Returns the message of the assertion f raises, or the text "no assertion" when f completes, so
// one string comparison covers both outcomes. Other exception types pass through and fail the
// test.
std::string assertion_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const kovadb::AssertionFailure& e) {
    return e.what();
  }
  return "no assertion";
}

TEST(ColumnWriter, OperationListBytes) {
  stacker::MemoryArena arena;
  auto numeric = [&](NumericalValue v) {
    NumericalColumnWriter c;
    c.record_numerical_value(0, v, arena);
    return ops_of(c.column_writer, arena);
  };
  // Each operation starts with a metadata byte: the low bits give the payload length and 0x40
  // marks a value rather than a row start. Row 0 needs no payload, hence 0x00. For u64(5), 0x42
  // announces two bytes, the type 0x01 and the value 0x05. Signed values are zigzag coded, so -1
  // becomes 1, and a zero keeps only its type byte.
  EXPECT_EQ(numeric(NumericalValue::u64(5)), (Ops{0x00, 0x42, 0x01, 0x05}));
  EXPECT_EQ(numeric(NumericalValue::i64(-1)), (Ops{0x00, 0x42, 0x00, 0x01}));
  EXPECT_EQ(numeric(NumericalValue::i64(0)), (Ops{0x00, 0x41, 0x00}));
  EXPECT_EQ(numeric(NumericalValue::f64(1.5)),
            (Ops{0x00, 0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));

  ColumnWriter b;
  b.record(0, true, arena);
  EXPECT_EQ(ops_of(b, arena), (Ops{0x00, 0x41, 0x01}));
  ColumnWriter ip;
  Ipv6Addr one;
  one.octets[15] = 1;
  ip.record(0, one, arena);
  Ops ip_ops(18, 0);
  ip_ops[1] = 0x50;
  ip_ops[17] = 1;
  EXPECT_EQ(ops_of(ip, arena), ip_ops);
  ColumnWriter row300;
  // Row 300 is 0x012C, stored low byte first in two bytes. The value 0 has an empty payload, which
  // leaves the bare 0x40.
  row300.record(300, uint32_t{0}, arena);
  EXPECT_EQ(ops_of(row300, arena), (Ops{0x02, 0x2C, 0x01, 0x40}));

  std::vector<stacker::SharedArenaHashMap> dictionaries(1);
  StrOrBytesColumnWriter s;
  // The log holds term ids, not text. "x" gets id 0 and "y" id 1, and the repeated "x" on row 2
  // reuses id 0, so its value is again a bare 0x40.
  for (auto [row, term] : {std::pair{0u, "x"}, {1u, "y"}, {2u, "x"}}) {
    s.record_bytes(row, common::as_bytes(term), dictionaries, arena);
  }
  EXPECT_EQ(ops_of(s.column_writer, arena),
            (Ops{0x00, 0x40, 0x01, 0x01, 0x41, 0x01, 0x01, 0x02, 0x40}));
}

TEST(ColumnWriter, OperationsReplayAsRecorded) {
  stacker::MemoryArena arena;
  std::mt19937_64 rng(3);
  NumericalColumnWriter c;
  std::vector<std::pair<uint32_t, NumericalValue>> recorded;
  uint32_t row = 0;
  for (int i = 0; i < 2000; ++i) {
    // The first factor is 0 about a third of the time, which keeps the row unchanged and puts
    // several values on it. Rows never decrease. The random shift below varies how many payload
    // bytes a value needs.
    row += static_cast<uint32_t>(rng() % 3) * static_cast<uint32_t>(rng() % 100000);
    const uint64_t bits = rng() >> (rng() % 64);
    NumericalValue v = i % 3 == 0   ? NumericalValue::i64(static_cast<int64_t>(bits) - 1000)
                       : i % 3 == 1 ? NumericalValue::u64(bits)
                                    : NumericalValue::f64(static_cast<double>(bits) / 7.0);
    c.record_numerical_value(row, v, arena);
    recorded.emplace_back(row, v);
  }
  std::vector<uint8_t> buffer;
  auto ops = c.column_writer.operation_iterator<NumericalValue>(arena, buffer);
  std::optional<uint32_t> current;
  size_t k = 0;
  while (auto op = ops.next()) {
    if (op->is_row_start) {
      // A row start appears once per distinct row, so rows must strictly increase even where
      // several values share one.
      EXPECT_TRUE(!current || op->row > *current);
      current = op->row;
      continue;
    }
    ASSERT_LT(k, recorded.size());
    EXPECT_EQ(current, recorded[k].first);
    EXPECT_EQ(op->value, recorded[k].second) << k;
    ++k;
  }
  EXPECT_EQ(k, recorded.size());

  Ops bad = {0x80};
  EXPECT_EQ(assertion_text([&] { OperationIterator<uint32_t>(bad).next(); }),
            "Invalid op metadata byte");
  // The value operation promises two payload bytes but one follows. The leading row start is
  // valid, so the iterator has to be drained to reach the cut.
  Ops cut = {0x00, 0x42, 0x01};
  EXPECT_NE(assertion_text([&] {
              OperationIterator<NumericalValue> it(cut);
              while (it.next()) {
              }
            }),
            "no assertion");
}

TEST(ColumnWriter, CardinalityRules) {
  stacker::MemoryArena arena;
  auto column = [&](std::initializer_list<uint32_t> rows) {
    ColumnWriter c;
    for (uint32_t r : rows) c.record(r, true, arena);
    return c;
  };
  struct Case {
    std::initializer_list<uint32_t> rows;
    uint32_t num_rows;
    Cardinality expected;
  };
  // Full needs exactly one value on each row below num_rows. A gap makes the column optional, and
  // a second value on one row makes it multivalued even if other rows are empty, as in {0, 2, 2}.
  // With no values, 0 rows count as full and 4 rows as optional.
  const Case cases[] = {
      {{0, 1, 2}, 3, Cardinality::kFull},        {{0, 1, 2}, 4, Cardinality::kOptional},
      {{1, 2}, 3, Cardinality::kOptional},       {{0, 0}, 1, Cardinality::kMultivalued},
      {{0, 2, 2}, 3, Cardinality::kMultivalued}, {{}, 0, Cardinality::kFull},
      {{}, 4, Cardinality::kOptional},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column(c.rows).get_cardinality(c.num_rows), c.expected)
        << c.rows.size() << " rows over " << c.num_rows;
  }
  // Two values on row 0: StartRow(0), value, value.
  EXPECT_EQ(ops_of(column({0, 0}), arena), (Ops{0x00, 0x41, 0x01, 0x41, 0x01}));
}

TEST(NumericalColumnWriter, TypeRuleAndForcedTypes) {
  stacker::MemoryArena arena;
  const uint64_t i64_max = uint64_t{std::numeric_limits<int64_t>::max()};
  struct Case {
    std::vector<NumericalValue> values;
    NumericalType expected;
  };
  // The I64 bound is exclusive: i64_max - 1 still yields I64, while i64_max yields U64. A value
  // that needs U64 next to a negative one leaves F64 as the common type, as does a single float.
  // An empty column defaults to I64.
  const Case cases[] = {
      {{NumericalValue::u64(i64_max - 1)}, NumericalType::kI64},
      {{NumericalValue::u64(i64_max)}, NumericalType::kU64},
      {{NumericalValue::u64(i64_max), NumericalValue::i64(-1)}, NumericalType::kF64},
      {{NumericalValue::i64(-1), NumericalValue::u64(5)}, NumericalType::kI64},
      {{NumericalValue::u64(1), NumericalValue::f64(2)}, NumericalType::kF64},
      {{}, NumericalType::kI64},
  };
  for (const Case& c : cases) {
    NumericalColumnWriter w;
    for (const NumericalValue& v : c.values) w.record_numerical_value(0, v, arena);
    EXPECT_EQ(w.numerical_type(), c.expected) << c.values.size();
  }

  NumericalColumnWriter forced;
  forced.force(NumericalType::kU64);
  forced.record_numerical_value(0, NumericalValue::u64(1), arena);
  // A forced column checks the type of the input, not whether its value would fit: i64(1) is
  // refused although 1 is a valid u64.
  EXPECT_EQ(
      assertion_text([&] { forced.record_numerical_value(1, NumericalValue::i64(1), arena); }),
      "Input type forbidden. This column has been forced to type U64, received I64");
  EXPECT_EQ(assertion_text([&] { forced.force(NumericalType::kF64); }), kTypeNotAccepted);
  NumericalColumnWriter negative;
  negative.record_numerical_value(0, NumericalValue::i64(-1), arena);
  EXPECT_EQ(assertion_text([&] { negative.force(NumericalType::kU64); }), kTypeNotAccepted);
  // The refused force above leaves the writer usable, and F64 can still be chosen since it accepts
  // negative values.
  negative.force(NumericalType::kF64);
  EXPECT_EQ(negative.numerical_type(), NumericalType::kF64);

  EXPECT_EQ(NumericalValue::i64(-3).debug_string(), "I64(-3)");
  EXPECT_EQ(NumericalValue::u64(7).debug_string(), "U64(7)");
  EXPECT_EQ(NumericalValue::f64(1.5).debug_string(), "F64(1.5)");
  EXPECT_EQ(NumericalValue::f64(1).debug_string(), "F64(1.0)");
}

TEST(MultivaluedIndexBuilder, RowsWithValuesAndStartOffsets) {
  MultivaluedIndexBuilder b;
  b.record_row(0);
  b.record_value();
  b.record_value();
  b.record_row(1);
  b.record_row(2);
  b.record_value();
  SerializableMultivalueIndex index = b.finish(3);
  EXPECT_EQ(index.doc_ids_with_values.num_rows, 3u);
  EXPECT_EQ(std::vector<uint32_t>(b.doc_ids_with_values().begin(), b.doc_ids_with_values().end()),
            (std::vector<uint32_t>{0, 2}));
  // There is one more offset than rows with values: row 0 owns values 0 to 1, row 2 owns value 2,
  // and the last offset is the total. Row 1 recorded no value and appears in neither list.
  EXPECT_EQ(std::vector<uint32_t>(b.start_offsets().begin(), b.start_offsets().end()),
            (std::vector<uint32_t>{0, 2, 3}));
  b.reset();
  b.finish(0);
  EXPECT_TRUE(b.doc_ids_with_values().empty());
  EXPECT_EQ(b.start_offsets().size(), 1u);
}

}  // namespace
}  // namespace brennox::columnar
