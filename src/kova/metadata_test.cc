/*
 * Checks the metadata index through its public calls: index_json and remove change it, the field
 * accessors answer from it, and to_bytes, write_to, byte_size and from_bytes carry it through its
 * byte form. Expected answers come from tables, from plain models kept beside the index in the
 * randomised tests, or from bytes built by hand with the put_ helpers. Long keyword terms are kept
 * without their text, so many calls take a function from slot to record, and a record must still
 * hold the old value when its slot is removed. dump turns an index into text for whole
 * comparisons.
 */
#include "src/kova/metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovadb::kova {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A null pointer reads as no slots, so this form cannot tell a missing set from an empty one.
// Tests that care about the difference check has_value() on the result of the lookup instead.
std::vector<uint32_t> slots(const SlotSet* s) {
  return s ? s->to_vector() : std::vector<uint32_t>{};
}
std::vector<uint32_t> slots(const std::optional<SlotSet>& s) { return slots(s ? &*s : nullptr); }

// For indexes whose keyword terms are all short: they never read the records.
constexpr auto kNoRecords = [](uint32_t) -> const json* { return nullptr; };

// Keeps the order in which the field visits its entries. The tests compare that order too, so the
// result must not be sorted here.
std::vector<std::pair<double, uint32_t>> entries_of(const NumericField& n) {
  std::vector<std::pair<double, uint32_t>> out;
  n.for_each_entry([&](double v, uint32_t s) { out.emplace_back(v, s); });
  return out;
}

std::map<int64_t, std::vector<uint32_t>> common_of(const NumericField& n) {
  std::map<int64_t, std::vector<uint32_t>> out;
  n.for_each_common([&](int64_t k, const SlotSet& s) { out[k] = s.to_vector(); });
  return out;
}

// A canonical text of the whole index (maps sorted, entries in their order) for comparisons.
std::string dump(const MetadataIndex& index, MetadataOf records = kNoRecords) {
  // The index keeps its fields in a hash map with no fixed order; collecting them by name first
  // makes equal indexes give equal text.
  std::map<std::string, std::string> fields;
  index.for_each_field([&](std::string_view name, const FieldIndex& f) {
    // The kind goes in front so that two emptied fields of different kinds still give different
    // text.
    std::string out = std::to_string(static_cast<int>(f.kind())) + ":";
    if (const auto* k = f.keyword()) {
      std::map<std::string, std::vector<uint32_t>> terms;
      k->for_each_term(
          [&](std::string_view t, const SlotSet& s) { terms[std::string(t)] = s.to_vector(); },
          records);
      for (const auto& [t, s] : terms) out += json({t, s}).dump();
    } else if (const auto* b = f.boolean()) {
      out += json({b->true_bitmap().to_vector(), b->false_bitmap().to_vector()}).dump();
    } else if (const auto* n = f.numeric()) {
      for (auto [v, s] : entries_of(*n)) {
        // The bits are written and not the number, so that -0.0 and 0.0, which compare equal as
        // doubles, show up as a difference.
        out += std::to_string(std::bit_cast<uint64_t>(v)) + "/" + std::to_string(s) + ",";
      }
      for (const auto& [key, s] : common_of(*n)) out += json({key, s}).dump();
    }
    fields[std::string(name)] = out;
  });
  return json(fields).dump();
}

// ----- byte-form helpers -----

void put_u32(Bytes& b, uint32_t v) {
  // Lowest byte first, whatever the byte order of the machine: 12346 is 0x303A and comes out as 3A
  // 30 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_str(Bytes& b, const std::string& s) {
  // The length counts bytes and not characters, so a name with accents such as "ünï" is announced
  // as 5.
  put_u32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void put_raw(Bytes& b, const Bytes& raw) { b.insert(b.end(), raw.begin(), raw.end()); }

// Portable Roaring forms written by hand: the cookie without run containers (12346), the
// container count, then per container key and cardinality-1, the offsets, the array data.
const Bytes kEmptyBitmap = {0x3A, 0x30, 0, 0, 0, 0, 0, 0};
// The form of a set with one slot, 18 bytes long: cookie (4), container count 1 (4), container key
// 0 (2), cardinality less one, 0 (2), the offset of the array data (4) and the value (2). The
// offset is 16 because that many bytes stand before the data. With container key 0 the value is
// the slot itself, which holds for slots up to 65535.
Bytes single_bitmap(uint16_t value) {
  return {0x3A,
          0x30,
          0,
          0,
          1,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          16,
          0,
          0,
          0,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8)};
}
void put_bitmap(Bytes& b, const Bytes& bitmap) {
  // The index's own length prefix, which is not part of the Roaring form. Tests of wrong lengths
  // write this number by hand and leave put_bitmap out.
  put_u32(b, static_cast<uint32_t>(bitmap.size()));
  put_raw(b, bitmap);
}

// ----- indexing -----

TEST(MetadataIndexTest, NonObjectAndEmptyMetadataLeaveTheIndexUnchanged) {
  MetadataIndex index;
  for (const json& md : {json(nullptr), json(3), json("s"), json::array({1, 2}), json::object()}) {
    index.index_json(0, md, kNoRecords);
  }
  EXPECT_EQ(index.field_count(), 0u);
  EXPECT_EQ(index.get("anything"), nullptr);
}

TEST(MetadataIndexTest, OnlyScalarsCreateFieldsAndTheFirstKindWins) {
  MetadataIndex index;
  // Null, arrays and objects create no field, and the members of a nested object are not lifted to
  // the top: "g" is looked up below for that reason.
  index.index_json(0,
                   json{{"a", 1},
                        {"b", "x"},
                        {"c", true},
                        {"d", nullptr},
                        {"e", json::array({1})},
                        {"f", json{{"g", 1}}}},
                   kNoRecords);
  EXPECT_EQ(index.field_count(), 3u);
  ASSERT_NE(index.get("a"), nullptr);
  EXPECT_EQ(index.get("a")->kind(), FieldKind::kNumeric);
  EXPECT_EQ(index.get("b")->kind(), FieldKind::kKeyword);
  EXPECT_EQ(index.get("c")->kind(), FieldKind::kBoolean);
  for (const char* absent : {"d", "e", "f", "g"}) EXPECT_EQ(index.get(absent), nullptr) << absent;

  // Values of another kind under an existing name are skipped.
  index.index_json(1, json{{"a", "one"}, {"b", 2}, {"c", "yes"}}, kNoRecords);
  // The counts are still those of slot 0. "one" made no entry in the numeric field, 2 made no term
  // in the keyword field, and "yes" left the boolean field with slot 0 alone.
  EXPECT_EQ(index.get("a")->numeric()->entry_count(), 1u);
  EXPECT_EQ(index.get("b")->keyword()->term_count(), 1u);
  EXPECT_EQ(index.get("b")->numeric(), nullptr);
  EXPECT_EQ(slots(&index.get("c")->boolean()->true_bitmap()), (std::vector<uint32_t>{0}));

  // A NaN creates its numeric field but no entry.
  index.index_json(2, json{{"n", std::nan("")}}, kNoRecords);
  ASSERT_NE(index.get("n"), nullptr);
  EXPECT_EQ(index.get("n")->kind(), FieldKind::kNumeric);
  EXPECT_EQ(index.get("n")->numeric()->entry_count(), 0u);
}

TEST(MetadataIndexTest, NumbersGoToEntriesAndIntegralOnesToCommonValues) {
  MetadataIndex index;
  // Slot i holds values[i]. The last number is written as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal, so the minimum cannot be written as
  // a plain negative number.
  const std::vector<json> values = {json(3),
                                    json(3.0),
                                    json(2.5),
                                    json(-0.0),
                                    json(0),
                                    json(0.0),
                                    json(-7),
                                    json(1e300),
                                    json(-kInf),
                                    json(kInf),
                                    json(uint64_t{9223372036854775808u}),
                                    json(-9223372036854775807 - 1)};
  for (size_t i = 0; i < values.size(); ++i) {
    index.index_json(static_cast<uint32_t>(i), json{{"x", values[i]}}, kNoRecords);
  }
  const NumericField* n = index.get("x")->numeric();
  ASSERT_NE(n, nullptr);
  // The three zeros share key 0 although their entries differ in order. 2^63 in slot 10 is one
  // past the largest int64_t and is filed under that largest value. Slots 2, 7, 8 and 9 (2.5,
  // 1e300 and the infinities) have no common value.
  std::map<int64_t, std::vector<uint32_t>> expected_common = {
      {3, {0, 1}},
      {0, {3, 4, 5}},
      {-7, {6}},
      {std::numeric_limits<int64_t>::max(), {10}},
      {std::numeric_limits<int64_t>::min(), {11}},
  };
  EXPECT_EQ(common_of(*n), expected_common);
  EXPECT_EQ(n->find_common(3)->to_vector(), (std::vector<uint32_t>{0, 1}));
  // 2.5 must not be cut down to 2 and found here.
  EXPECT_FALSE(n->find_common(2).has_value());

  // Entries follow the total order: -0.0 before +0.0 (and +0 from the integer 0).
  std::vector<std::pair<double, uint32_t>> expected = {{-kInf, 8}, {-9223372036854775808.0, 11},
                                                       {-7, 6},    {-0.0, 3},
                                                       {0, 4},     {0, 5},
                                                       {2.5, 2},   {3, 0},
                                                       {3, 1},     {9223372036854775808.0, 10},
                                                       {1e300, 7}, {kInf, 9}};
  auto got = entries_of(*n);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Compared by bits, since == holds between -0.0 and 0.0 and would accept the two zeros in the
    // wrong order.
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i].first), std::bit_cast<uint64_t>(expected[i].first))
        << i;
    EXPECT_EQ(got[i].second, expected[i].second) << i;
  }
}

TEST(MetadataIndexTest, CommonKeyRule) {
  using K = std::optional<int64_t>;
  // A double has a common key when it is integral and within reach of int64_t. The top end is the
  // odd one: 2^63 is accepted and becomes 2^63 - 1, while 2^64 is refused. The bottom end, -2^63,
  // is exactly the smallest int64_t and needs no such adjustment.
  const std::vector<std::pair<double, K>> cases = {
      {3.0, 3},
      {-0.0, 0},
      {2.5, std::nullopt},
      {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {18446744073709551616.0, std::nullopt},
      {kInf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (auto [v, k] : cases) EXPECT_EQ(NumericField::common_key(v), k) << v;
}

TEST(MetadataIndexTest, BooleanValuesMoveBetweenBitmaps) {
  MetadataIndex index;
  index.index_json(4, json{{"b", true}}, kNoRecords);
  // Indexed again without a removal. A boolean field lets the new value replace the old one,
  // unlike numeric fields, which gather the values of a slot until it is removed.
  index.index_json(4, json{{"b", false}}, kNoRecords);
  const BooleanField* b = index.get("b")->boolean();
  EXPECT_TRUE(b->true_bitmap().empty());
  EXPECT_EQ(b->false_bitmap().to_vector(), (std::vector<uint32_t>{4}));
}

TEST(MetadataIndexTest, RemoveClearsTheSlotEverywhereButKeepsFields) {
  MetadataIndex index;
  index.index_json(0, json{{"k", "solo"}, {"t", "shared"}, {"n", 5}, {"f", 1.5}, {"b", true}},
                   kNoRecords);
  index.index_json(1, json{{"t", "shared"}, {"n", 5}, {"f", 1.5}, {"b", false}}, kNoRecords);
  index.index_json(2, json{{"n", 7}}, kNoRecords);
  // Slot 0 is the single holder of "solo", so that term must go as a whole, while "shared", 5 and
  // 1.5 are also held by slot 1 and must merely lose slot 0.
  index.remove(0, kNoRecords);

  const KeywordField* k = index.get("k")->keyword();
  EXPECT_EQ(k->term_count(), 0u);
  EXPECT_FALSE(k->find("solo", kNoRecords).has_value());
  EXPECT_EQ(slots(index.get("t")->keyword()->find("shared", kNoRecords)),
            (std::vector<uint32_t>{1}));
  const NumericField* n = index.get("n")->numeric();
  EXPECT_EQ(slots(n->find_common(5)), (std::vector<uint32_t>{1}));
  EXPECT_EQ((entries_of(*n)), (std::vector<std::pair<double, uint32_t>>{{5, 1}, {7, 2}}));
  EXPECT_EQ(entries_of(*index.get("f")->numeric()),
            (std::vector<std::pair<double, uint32_t>>{{1.5, 1}}));
  EXPECT_TRUE(index.get("b")->boolean()->true_bitmap().empty());

  index.remove(1, kNoRecords);
  index.remove(2, kNoRecords);
  index.remove(99, kNoRecords);  // unknown slots are a no-op
  // The five fields k, t, n, f and b outlive their contents. A field keeps the kind it was created
  // with even when no slot is left in it.
  EXPECT_EQ(index.field_count(), 5u);
  EXPECT_EQ(index.get("n")->numeric()->common_value_count(), 0u);
  EXPECT_EQ(index.get("n")->numeric()->entry_count(), 0u);

  // The emptied keyword field still serialises, with a term count of 0.
  MetadataIndex only_k;
  only_k.index_json(3, json{{"k", "v"}}, kNoRecords);
  only_k.remove(3, kNoRecords);
  Bytes expected;
  put_u32(expected, 1);
  put_str(expected, "k");
  expected.push_back(0);
  put_u32(expected, 0);
  EXPECT_EQ(only_k.to_bytes(kNoRecords).value(), expected);
}

TEST(MetadataIndexTest, IndexingASlotTwiceNeedsOneRemove) {
  MetadataIndex index;
  index.index_json(1, json{{"n", 4}, {"s", "a"}}, kNoRecords);
  index.index_json(1, json{{"n", 4}, {"s", "a"}}, kNoRecords);
  index.index_json(1, json{{"n", 6}, {"s", "b"}}, kNoRecords);
  // The repeated 4 counts as an entry of its own, giving 4, 4 and 6. The one removal below has to
  // find the three of them, so the field must remember repeated values of a slot as often as they
  // came.
  EXPECT_EQ(index.get("n")->numeric()->entry_count(), 3u);
  index.remove(1, kNoRecords);
  EXPECT_EQ(index.get("n")->numeric()->entry_count(), 0u);
  EXPECT_EQ(index.get("n")->numeric()->common_value_count(), 0u);
  EXPECT_EQ(index.get("s")->keyword()->term_count(), 0u);
}

// Random inserts and removals on one numeric field against a plain sorted list.
TEST(MetadataIndexTest, NumericFieldAgreesWithASortedListModel) {
  // The output of this generator for a given seed is fixed by the C++ standard, so a failing
  // history can be run again as it was.
  std::mt19937_64 rng(7);
  const std::vector<double> pool = {-2.0, -0.0, 0.0, 1.0, 1.5, 2.0, 1e20, -kInf, kInf, 3.0};
  MetadataIndex index;
  std::vector<std::pair<double, uint32_t>> model;  // (value, slot)
  auto key_less = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    // Maps a double to an integer that rises in the total order, worked out apart from the index's
    // own key. Bits with the sign set are mirrored below zero: -0.0 has the bits of the smallest
    // int64_t and becomes -1, just under 0.0 at 0, and larger magnitudes go further down. The
    // subtraction stays within int64_t for these bits.
    auto order = [](double v) {
      auto bits = std::bit_cast<int64_t>(v);
      return bits < 0 ? std::numeric_limits<int64_t>::min() - bits - 1 : bits;
    };
    return std::make_pair(order(a.first), a.second) < std::make_pair(order(b.first), b.second);
  };
  for (int step = 0; step < 4000; ++step) {
    auto slot = static_cast<uint32_t>(rng() % 300);
    if (rng() % 3 == 0) {
      index.remove(slot, kNoRecords);
      // One removal takes out whatever was indexed under the slot since its last removal, so the
      // model drops the slot's pairs together and not just the latest.
      std::erase_if(model, [&](const auto& e) { return e.second == slot; });
    } else {
      double v = pool[rng() % pool.size()];
      index.index_json(slot, json{{"x", v}}, kNoRecords);
      model.emplace_back(v, slot);
    }
  }
  // Equal pairs can occur, as a slot may draw the same value twice, but they are bit for bit the
  // same, so an unstable sort still gives one possible result.
  std::sort(model.begin(), model.end(), key_less);
  auto got = entries_of(*index.get("x")->numeric());
  ASSERT_EQ(got.size(), model.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i].first), std::bit_cast<uint64_t>(model[i].first));
    ASSERT_EQ(got[i].second, model[i].second);
  }
  std::map<int64_t, std::vector<uint32_t>> common;
  for (auto [v, s] : model) {
    if (auto k = NumericField::common_key(v)) common[*k].push_back(s);
  }
  // The model runs by value and then slot, so key 0 gets the slots of -0.0 followed by those of
  // 0.0: two ascending runs that may overlap. Sorting and dropping repeats turns them into the
  // plain set that the index holds.
  for (auto& [k, s] : common) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  EXPECT_EQ(common_of(*index.get("x")->numeric()), common);
}

// A random history of adds, removals and changes of value (a removal and an add, as an update
// makes them) on one numeric field, its equality and range answers checked against the values
// the slots hold as it goes, and after a trip through the byte form. Values mostly held by one
// slot or two make the slot sets of common values grow and shrink through their smallest
// forms; a few shared ones keep larger sets.
TEST(MetadataIndexTest, NumericAnswersAgreeWithTheHeldValuesOverARandomHistory) {
  std::mt19937_64 rng(11);
  constexpr uint32_t kSlots = 400;
  const std::vector<double> shared = {-2.0, -0.0, 0.0, 1.0, 1.5, -kInf, kInf, 1e20};
  // A quarter of the draws come from the shared values, a quarter are halves from 100.5 to 399.5,
  // and the other half are whole numbers from 100 to 699. With 400 slots spread over 600 whole
  // numbers, a number is often held by one slot and changes hands often.
  auto draw = [&]() -> double {
    switch (rng() % 4) {
      case 0:
        return shared[rng() % shared.size()];
      case 1:
        return 100.0 + static_cast<double>(rng() % 300) + 0.5;
      default:
        return 100.0 + static_cast<double>(rng() % 600);
    }
  };
  using R = NumericField::Range;
  // A side that is not named is unbounded and takes in the infinity at that end; the last range
  // differs from the first by leaving both infinities out. The range from 101 to 101 picks a
  // single value, and the two from 150 to 250 differ only at their ends.
  const std::vector<R> ranges = {
      R{},
      R{.low = 0.0},
      R{.high = 0.0, .high_closed = false},
      R{.low = 150, .high = 250},
      R{.low = 150, .low_closed = false, .high = 250, .high_closed = false},
      R{.low = 101, .high = 101},
      R{.low = 100.5, .low_closed = false},
      R{.low = -kInf, .low_closed = false, .high = kInf, .high_closed = false},
  };
  MetadataIndex index;
  std::map<uint32_t, std::vector<double>> held;  // the values indexed under each slot
  // The ASSERT macros return from the function they stand in, so this lambda must return nothing.
  // The map runs in slot order, which makes the wanted lists ascend just as to_vector() does.
  auto check = [&](const MetadataIndex& ix, int step) {
    const NumericField* n = ix.get("x")->numeric();
    for (double v : {-2.0, 0.0, 1.0, 150.0, 151.0, 250.0, 399.0, 699.0}) {
      // The values listed here are integral, so the key exists and may be dereferenced below. Held
      // values are compared by key and not by ==, and one without a key, such as 1.5, matches none
      // of them.
      const auto key = NumericField::common_key(v);
      std::vector<uint32_t> want;
      for (const auto& [slot, values] : held) {
        if (std::any_of(values.begin(), values.end(),
                        [&](double x) { return NumericField::common_key(x) == key; }))
          want.push_back(slot);
      }
      ASSERT_EQ(slots(n->find_common(*key)), want) << "value " << v << ", step " << step;
    }
    for (size_t r = 0; r < ranges.size(); ++r) {
      const R& range = ranges[r];
      // Written with plain double comparison, under which -0.0 and 0.0 are equal. A slot belongs
      // to the answer as soon as one of its values lies inside.
      auto in = [&](double x) {
        return (range.low_closed ? x >= range.low : x > range.low) &&
               (range.high_closed ? x <= range.high : x < range.high);
      };
      std::vector<uint32_t> want;
      for (const auto& [slot, values] : held) {
        if (std::any_of(values.begin(), values.end(), in)) want.push_back(slot);
      }
      // The first query after a change walks the tree, the second its flat arrays.
      ASSERT_EQ(n->slots_in(range).to_vector(), want) << "range " << r << ", step " << step;
      ASSERT_EQ(n->slots_in(range).to_vector(), want) << "range " << r << " again, step " << step;
    }
  };
  for (int step = 0; step < 6000; ++step) {
    const auto slot = static_cast<uint32_t>(rng() % kSlots);
    switch (rng() % 5) {
      case 0:
        index.remove(slot, kNoRecords);
        held.erase(slot);
        break;
      case 1:
      case 2: {
        // An update takes the old value out first. Without this the slot would keep both values,
        // as in the default case, and held could not be set to the new one alone.
        index.remove(slot, kNoRecords);
        const double v = draw();
        index.index_json(slot, json{{"x", v}}, kNoRecords);
        held[slot] = {v};
        break;
      }
      default: {
        // A slot indexed again without a removal holds both values.
        const double v = draw();
        index.index_json(slot, json{{"x", v}}, kNoRecords);
        held[slot].push_back(v);
        break;
      }
    }
    // Checks come after steps 499, 999 and so on, twelve in all. The index read back replaces the
    // original after 999, 1999 and so on, so later steps also test the reverse maps that loading
    // builds, not just those kept up by indexing.
    if (step % 500 == 499) {
      check(index, step);
      auto back = MetadataIndex::from_bytes(index.to_bytes(kNoRecords).value());
      ASSERT_TRUE(back.has_value());
      check(*back, step);
      // The field read back keeps its upkeep: it is the one changed from here on, every other
      // time.
      if (step % 1000 == 999) index = std::move(*back);
    }
  }
}

// The numbers 1, 2, 2.5, 3, -0.0, 0.0, -inf and inf under "x" in slots 0..7.
MetadataIndex index_of_edge_numbers() {
  MetadataIndex index;
  const std::vector<json> values = {json(1),    json(2),   json(2.5),   json(3),
                                    json(-0.0), json(0.0), json(-kInf), json(kInf)};
  for (size_t i = 0; i < values.size(); ++i) {
    index.index_json(static_cast<uint32_t>(i), json{{"x", values[i]}}, kNoRecords);
  }
  return index;
}

TEST(MetadataIndexTest, RangesFollowDoubleComparison) {
  const MetadataIndex index = index_of_edge_numbers();
  const NumericField* n = index.get("x")->numeric();
  using V = std::vector<uint32_t>;
  // Both zeros must fall on the same side of a zero bound. A search by order key alone would leave
  // slot 4 (-0.0) out of "at least 0.0" and slot 5 (0.0) out of "at most -0.0". A NaN bound
  // compares false with everything and selects nothing.
  const std::vector<std::tuple<double, V, V>> cases = {
      // bound, slots_at_least, slots_at_most
      {2.0, V{1, 2, 3, 7}, V{0, 1, 4, 5, 6}},
      {0.0, V{0, 1, 2, 3, 4, 5, 7}, V{4, 5, 6}},
      {-0.0, V{0, 1, 2, 3, 4, 5, 7}, V{4, 5, 6}},
      {kInf, V{7}, V{0, 1, 2, 3, 4, 5, 6, 7}},
      {-kInf, V{0, 1, 2, 3, 4, 5, 6, 7}, V{6}},
      {4.0, V{7}, V{0, 1, 2, 3, 4, 5, 6}},
      {std::nan(""), V{}, V{}},
  };
  for (const auto& [bound, at_least, at_most] : cases) {
    EXPECT_EQ(n->slots_at_least(bound).to_vector(), at_least) << bound;
    EXPECT_EQ(n->slots_at_most(bound).to_vector(), at_most) << bound;
  }
}

TEST(MetadataIndexTest, RangesWithOpenBoundsAndIntersections) {
  const MetadataIndex index = index_of_edge_numbers();
  const NumericField* n = index.get("x")->numeric();
  using R = NumericField::Range;
  using V = std::vector<uint32_t>;
  const double nan = std::nan("");
  // An open bound at either zero leaves out both slots 4 and 5. When two ranges meet at the same
  // bound, the open one wins: at least 1 and above 1 gives above 1, which drops slot 0. A NaN
  // bound stays in an intersection whichever side it comes from, so the result is empty. Reversed
  // bounds such as [3, 2] give an empty set and no error.
  const std::vector<std::tuple<const char*, R, V>> cases = {
      {"above 2", R{.low = 2, .low_closed = false}, V{2, 3, 7}},
      {"below 2", R{.high = 2, .high_closed = false}, V{0, 4, 5, 6}},
      {"above 0", R{.low = 0.0, .low_closed = false}, V{0, 1, 2, 3, 7}},
      {"above -0.0", R{.low = -0.0, .low_closed = false}, V{0, 1, 2, 3, 7}},
      {"below 0", R{.high = 0.0, .high_closed = false}, V{6}},
      {"above inf", R{.low = kInf, .low_closed = false}, V{}},
      {"above -inf", R{.low = -kInf, .low_closed = false}, V{0, 1, 2, 3, 4, 5, 7}},
      {"below -inf", R{.high = -kInf, .high_closed = false}, V{}},
      {"[2, 3)", R{.low = 2, .high = 3, .high_closed = false}, V{1, 2}},
      {"(2, 3]", R{.low = 2, .low_closed = false, .high = 3}, V{2, 3}},
      {"[2.5, 2.5]", R{.low = 2.5, .high = 2.5}, V{2}},
      {"(2.5, 2.5]", R{.low = 2.5, .low_closed = false, .high = 2.5}, V{}},
      {"[3, 2]", R{.low = 3, .high = 2}, V{}},
      {"NaN low", R{.low = nan}, V{}},
      {"NaN high", R{.high = nan, .high_closed = false}, V{}},
      {">= 1 and > 1 and < 3",
       R{.low = 1}
           .intersect(R{.low = 1, .low_closed = false})
           .intersect(R{.high = 3, .high_closed = false}),
       V{1, 2}},
      {"<= 2 and < 2", R{.high = 2}.intersect(R{.high = 2, .high_closed = false}), V{0, 4, 5, 6}},
      {">= 0 and NaN", R{.low = 0}.intersect(R{.high = nan}), V{}},
      {"NaN and >= 0", R{.high = nan}.intersect(R{.low = 0}), V{}},
  };
  // The name slots hides the helper function of that name inside this loop, so the sets are turned
  // into vectors directly.
  for (const auto& [name, range, slots] : cases) {
    // A fresh copy answers its first query from the tree and the next from its sorted arrays.
    const NumericField copy = *n;
    EXPECT_EQ(copy.slots_in(range).to_vector(), slots) << name;
    EXPECT_EQ(copy.slots_in(range).to_vector(), slots) << name << ", again";
  }
}

TEST(MetadataIndexTest, RangesFollowChangesBetweenQueries) {
  MetadataIndex index;
  for (uint32_t slot = 0; slot < 10; ++slot) {
    index.index_json(slot, json{{"x", slot}}, kNoRecords);
  }
  auto at_most = [&index](double bound) {
    return index.get("x")->numeric()->slots_at_most(bound).to_vector();
  };
  using V = std::vector<uint32_t>;
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The second query above has built the sorted arrays. They must be dropped by this removal, or
  // slot 3 would still be in the next answer.
  index.remove(3, kNoRecords);
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8}));
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8}));
  // Slot 3 comes back with 9.5, above the bound, and so stays out, while the new slot 10 comes in
  // by -1. The first change must not be mistaken for a return to the old state.
  index.index_json(3, json{{"x", 9.5}}, kNoRecords);
  index.index_json(10, json{{"x", -1}}, kNoRecords);
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8, 10}));
  // A slot indexed twice without a removal holds two values: a range that leaves one of them
  // out still holds the slot by the other.
  index.index_json(0, json{{"x", 100}}, kNoRecords);
  // Slot 0 now holds 0 and 100. A range that takes in most slots can be answered as the whole set
  // less those outside it, and 100 lies outside; slot 0 must still not be taken away, because its
  // 0 lies inside.
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(at_most(8), (V{0, 1, 2, 4, 5, 6, 7, 8, 10}));
}

TEST(MetadataIndexTest, CopiesAreIndependent) {
  MetadataIndex a;
  a.index_json(0, json{{"s", "x"}, {"n", 1}}, kNoRecords);
  MetadataIndex b = a;
  // A keyword field keeps pointers from slots to its own term nodes. A copy has to derive them
  // anew from its own terms; with the source's pointers this removal would empty the set of "x" in
  // a.
  b.remove(0, kNoRecords);
  b.index_json(1, json{{"s", "x"}}, kNoRecords);
  EXPECT_EQ(slots(a.get("s")->keyword()->find("x", kNoRecords)), (std::vector<uint32_t>{0}));
  EXPECT_EQ(slots(b.get("s")->keyword()->find("x", kNoRecords)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(a.get("n")->numeric()->entry_count(), 1u);
  // A copy keeps working after its source is gone.
  MetadataIndex c;
  {
    // tmp is gone before c is used, so a pointer left over from tmp's terms would refer to freed
    // memory in the removal that follows.
    MetadataIndex tmp = a;
    c = tmp;
  }
  c.remove(0, kNoRecords);
  EXPECT_EQ(c.get("s")->keyword()->term_count(), 0u);
  MetadataIndex moved = std::move(c);
  // Emptied fields move along as well: "s" has no term left but is still counted beside "n".
  EXPECT_EQ(moved.field_count(), 2u);
}

// Long terms are kept by hash and compared with the records' own values: the answers are those
// of exact terms, whatever the records hold.
TEST(MetadataIndexTest, LongTermsAnswerFromTheRecordsValues) {
  // The texts a and b have the same length and differ in their last byte, so an answer based on a
  // prefix or a length would mix them up. Slot 6 holds a under another field, which must keep its
  // slots apart from those of "t".
  const std::string a(40, 'a');
  const std::string b = std::string(39, 'a') + "b";
  const std::string c(KeywordField::kLongTermBytes, 'c');  // the shortest long term
  std::vector<json> records = {
      {{"t", a}}, {{"t", a}}, {{"t", b}}, {{"t", "short"}}, {{"t", a}}, {{"t", c}}, {{"u", a}},
  };
  // The records are captured by reference, so later assignments to them are seen by lookups at
  // once. Slots past the end have no record and give null.
  auto of = [&](uint32_t s) -> const json* { return s < records.size() ? &records[s] : nullptr; };
  MetadataIndex index;
  for (uint32_t slot = 0; slot < records.size(); ++slot) index.index_json(slot, records[slot], of);
  index.index_json(4, records[4], of);  // again: nothing changes
  const KeywordField* t = index.get("t")->keyword();
  EXPECT_EQ(t->term_count(), 4u);
  EXPECT_EQ(slots(t->find(a, of)), (std::vector<uint32_t>{0, 1, 4}));
  EXPECT_EQ(slots(t->find(b, of)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(slots(t->find(c, of)), (std::vector<uint32_t>{5}));
  EXPECT_EQ(slots(t->find("short", of)), (std::vector<uint32_t>{3}));
  EXPECT_FALSE(t->find(std::string(41, 'a'), of).has_value());
  EXPECT_EQ(slots(index.get("u")->keyword()->find(a, of)), (std::vector<uint32_t>{6}));
  const std::string before = dump(index, of);

  // A copy answers alike; removals take slots out until the term is gone.
  MetadataIndex copy = index;
  EXPECT_EQ(dump(copy, of), before);
  // The index has no list from a slot to its long term, so the removal reads the slot's record to
  // find the term. The record must therefore still hold the text that was indexed.
  index.remove(0, of);
  index.remove(4, of);
  EXPECT_EQ(slots(index.get("t")->keyword()->find(a, of)), (std::vector<uint32_t>{1}));
  index.remove(1, of);
  EXPECT_FALSE(index.get("t")->keyword()->find(a, of).has_value());
  EXPECT_EQ(index.get("t")->keyword()->term_count(), 3u);
  EXPECT_EQ(slots(copy.get("t")->keyword()->find(a, of)), (std::vector<uint32_t>{0, 1, 4}));

  // Reindexing one slot under a new value, as an update does: removed first, then indexed while
  // the record still holds the old value.
  copy.remove(1, of);
  copy.index_json(1, json{{"t", b}}, of);
  // Changed only after the removal above. Had record 1 held b by then, the removal would have
  // looked for the term of b, and slot 1 would have stayed with a.
  records[1] = json{{"t", b}};
  EXPECT_EQ(slots(copy.get("t")->keyword()->find(a, of)), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(slots(copy.get("t")->keyword()->find(b, of)), (std::vector<uint32_t>{1, 2}));

  // The text of a long term is its record's: once the record holds another value (which the
  // store never lets happen without reindexing) the old one is not found, and the value held is
  // what is written; a term no record holds is left out.
  const std::string d(KeywordField::kLongTermBytes, 'd');
  records[5] = json{{"t", d}};
  records[6] = json{{"u", 1}};
  EXPECT_FALSE(copy.get("t")->keyword()->find(c, of).has_value());
  auto back = MetadataIndex::from_bytes(copy.to_bytes(of).value());
  ASSERT_TRUE(back.has_value());
  // The four terms are a, b, d and "short": slot 5 was indexed as c but is written with the text
  // its record holds now. The one term of "u" is dropped because its record holds a number, though
  // the field itself is kept.
  EXPECT_EQ(back->get("t")->keyword()->term_count(), 4u);
  EXPECT_EQ(slots(back->get("t")->keyword()->find(d, of)), (std::vector<uint32_t>{5}));
  EXPECT_EQ(back->get("u")->keyword()->term_count(), 0u);
  EXPECT_EQ(dump(*back, of), dump(copy, of));
  // A loaded index finds a removed slot's long term from the record's value.
  back->remove(0, of);
  back->remove(5, of);
  EXPECT_EQ(slots(back->get("t")->keyword()->find(a, of)), (std::vector<uint32_t>{4}));
  EXPECT_FALSE(back->get("t")->keyword()->find(d, of).has_value());
  // Slot 4 still holds a, so a stays with b and "short"; d had slot 5 alone and is gone.
  EXPECT_EQ(back->get("t")->keyword()->term_count(), 3u);
}

// ----- byte form -----

TEST(MetadataIndexBytesTest, ByteExactFormOfEachVariant) {
  {
    // The layout of a keyword field: the field count, then name, type tag 0, term count, and for a
    // term its text and its bitmap, with lengths in front of both.
    MetadataIndex index;
    index.index_json(5, json{{"tag", "red"}}, kNoRecords);
    Bytes expected;
    put_u32(expected, 1);
    put_str(expected, "tag");
    expected.push_back(0);
    put_u32(expected, 1);
    put_str(expected, "red");
    put_bitmap(expected, single_bitmap(5));
    EXPECT_EQ(index.to_bytes(kNoRecords).value(), expected);
  }
  {
    // A long term is written from the record's value, in the same form.
    const std::string text = "a text long enough to be kept by its hash alone";
    const json record = {{"tag", text}};
    auto of = [&](uint32_t s) -> const json* { return s == 5 ? &record : nullptr; };
    MetadataIndex index;
    index.index_json(5, record, of);
    Bytes expected;
    put_u32(expected, 1);
    put_str(expected, "tag");
    expected.push_back(0);
    put_u32(expected, 1);
    put_str(expected, text);
    put_bitmap(expected, single_bitmap(5));
    EXPECT_EQ(index.to_bytes(of).value(), expected);
    auto back = MetadataIndex::from_bytes(expected);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_bytes(of).value(), expected);
  }
  {
    // A boolean field has type tag 1 and no counts, just the true bitmap followed by the false
    // one. An empty bitmap is still written, as 8 bytes, so that the reader finds the second one.
    MetadataIndex index;
    index.index_json(7, json{{"ok", false}}, kNoRecords);
    Bytes expected;
    put_u32(expected, 1);
    put_str(expected, "ok");
    expected.push_back(1);
    put_bitmap(expected, kEmptyBitmap);
    put_bitmap(expected, single_bitmap(7));
    EXPECT_EQ(index.to_bytes(kNoRecords).value(), expected);
  }
  {
    // A numeric field has type tag 2 and two lists. The entries come in value order, so 0.5 in
    // slot 3 precedes 2 in slot 9 although it was indexed later; an entry is the 8 bytes of the
    // double and 4 of the slot. The common values follow with their bitmaps, and here 2 is the
    // only one.
    MetadataIndex index;
    index.index_json(9, json{{"n", 2}}, kNoRecords);
    index.index_json(3, json{{"n", 0.5}}, kNoRecords);
    Bytes expected;
    put_u32(expected, 1);
    put_str(expected, "n");
    expected.push_back(2);
    put_u32(expected, 2);
    put_u64(expected, std::bit_cast<uint64_t>(0.5));
    put_u32(expected, 3);
    put_u64(expected, std::bit_cast<uint64_t>(2.0));
    put_u32(expected, 9);
    put_u32(expected, 1);
    put_u64(expected, 2);
    put_bitmap(expected, single_bitmap(9));
    EXPECT_EQ(index.to_bytes(kNoRecords).value(), expected);
  }
  EXPECT_EQ(MetadataIndex().to_bytes(kNoRecords).value(), (Bytes{0, 0, 0, 0}));
}

MetadataIndex sample_index() {
  MetadataIndex index;
  std::mt19937 rng(3);
  // The steps of one to three leave gaps between slots, and the factor of 1000 below spreads them
  // over many Roaring containers, which cover 65536 slots each.
  for (uint32_t slot = 0; slot < 3000; slot += 1 + rng() % 3) {
    json md = {{"cat", "c" + std::to_string(rng() % 20)},
               {"flag", rng() % 2 == 0},
               {"score", static_cast<int>(rng() % 100) - 50},
               {"ratio", (rng() % 1000) / 7.0},
               {"ünï", "ß" + std::to_string(slot)}};
    // A negative zero has to come through the byte form with its sign, which dump would show as
    // changed bits if it were lost.
    if (slot % 5 == 0) md["score"] = -0.0;
    index.index_json(slot * 1000, md, kNoRecords);
  }
  index.remove(3000, kNoRecords);
  return index;
}

TEST(MetadataIndexBytesTest, RoundTripKeepsEverything) {
  MetadataIndex index = sample_index();
  auto bytes = index.to_bytes(kNoRecords);
  ASSERT_TRUE(bytes.has_value());
  auto back = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(dump(*back), dump(index));
  // The loaded index keeps working: removals reach everything a slot held.
  MetadataIndex loaded = std::move(*back);
  // Covers the multiples of 1000 that sample_index can have used. Those it skipped are unknown
  // slots, whose removal does nothing, so both indexes must end with the same empty fields.
  for (uint32_t slot = 0; slot < 3000 * 1000; slot += 1000) {
    index.remove(slot, kNoRecords);
    loaded.remove(slot, kNoRecords);
  }
  EXPECT_EQ(dump(loaded), dump(index));
  EXPECT_EQ(loaded.get("cat")->keyword()->term_count(), 0u);
}

TEST(MetadataIndexBytesTest, WrittenInPiecesAsTheWholeForm) {
  MetadataIndex index = sample_index();
  for (uint32_t slot = 0; slot < 30000; ++slot) {
    index.index_json(slot,
                     nlohmann::json{{"n", slot * 0.5}, {"k", "t" + std::to_string(slot % 300)}},
                     kNoRecords);
  }
  const Bytes whole = index.to_bytes(kNoRecords).value();
  Bytes joined;
  size_t pieces = 0;
  ASSERT_TRUE(index
                  .write_to(
                      [&](ByteSpan piece) {
                        // The 4096 bytes leave room for the last item of a piece. The 300 terms
                        // added here have 100 slots each, about 200 bytes of array data, so their
                        // bitmaps stay well below that.
                        ++pieces;
                        // A piece ends after the item that reached the mark.
                        EXPECT_LE(piece.size(), MetadataIndex::kPieceBytes + 4096);
                        joined.insert(joined.end(), piece.begin(), piece.end());
                      },
                      kNoRecords)
                  .has_value());
  // Guards against a writer that passes the whole form in one piece, which would meet the
  // comparison below without testing how pieces join.
  EXPECT_GT(pieces, 4u);
  EXPECT_EQ(joined, whole);
}

// The count of the byte form is its length, for every kind of field and for long terms held
// by one slot, by many, and by no record any more.
TEST(MetadataIndexBytesTest, ByteSizeIsTheLengthOfTheForm) {
  auto expect_sized = [](const MetadataIndex& index, MetadataOf records) {
    EXPECT_EQ(index.byte_size(records).value(), index.to_bytes(records).value().size());
  };
  expect_sized(MetadataIndex(), kNoRecords);
  MetadataIndex sample = sample_index();
  for (uint32_t slot = 0; slot < 3000; ++slot) {
    sample.index_json(slot,
                      json{{"n", slot * 0.5},
                           {"i", slot % 7},
                           {"b", slot % 3 == 0},
                           {"k", "t" + std::to_string(slot % 300)}},
                      kNoRecords);
  }
  expect_sized(sample, kNoRecords);

  const std::string one(KeywordField::kLongTermBytes, 'o');
  const std::string many(KeywordField::kLongTermBytes + 10, 'm');
  std::vector<json> records;
  // Going past 65536 slots gives the shared term a bitmap with two containers: it is held by the
  // 70 slots 0, 1000 up to 69000, of which the last four lie above the first container. The other
  // terms end in their slot number and have one slot each.
  for (uint32_t slot = 0; slot < 70000; ++slot) {
    records.push_back(json{{"t", slot % 1000 == 0 ? many : one + std::to_string(slot)}});
  }
  auto of = [&](uint32_t s) -> const json* { return s < records.size() ? &records[s] : nullptr; };
  MetadataIndex terms;
  for (uint32_t slot = 0; slot < records.size(); ++slot) terms.index_json(slot, records[slot], of);
  expect_sized(terms, of);
  // The size has to follow the records as the writer does. Slot 5 was the one holder of its term,
  // so both must now leave out the whole term and lower the term count with it.
  records[5] = json{{"t", 1}};  // a long term whose record holds it no more is left out
  expect_sized(terms, of);
}

TEST(MetadataIndexBytesTest, ReaderEdgeCases) {
  // A field count of 0 is an empty index; trailing bytes are ignored.
  auto empty = MetadataIndex::from_bytes(Bytes{0, 0, 0, 0, 0xFF, 0xEE});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->field_count(), 0u);

  // A repeated field name replaces the earlier field; a repeated term or key replaces its set.
  Bytes b;
  put_u32(b, 2);
  put_str(b, "f");
  b.push_back(0);
  put_u32(b, 2);
  put_str(b, "t");
  put_bitmap(b, single_bitmap(1));
  put_str(b, "t");
  put_bitmap(b, single_bitmap(2));
  put_str(b, "f");
  b.push_back(2);
  // No entries, then two common values with the same key. The slots left for key 4 must be {3} and
  // not {1, 3}, since the later set takes the place of the earlier one.
  put_u32(b, 0);
  put_u32(b, 2);
  put_u64(b, 4);
  put_bitmap(b, single_bitmap(1));
  put_u64(b, 4);
  put_bitmap(b, single_bitmap(3));
  auto dup = MetadataIndex::from_bytes(b);
  ASSERT_TRUE(dup.has_value()) << dup.error().message();
  ASSERT_NE(dup->get("f")->numeric(), nullptr);
  EXPECT_EQ(slots(dup->get("f")->numeric()->find_common(4)), (std::vector<uint32_t>{3}));
  // A common-value slot without an entry is still removed.
  MetadataIndex loaded = std::move(*dup);
  // The removal cannot learn of key 4 from an entry, as the field has none. It relies on the stray
  // keys that loading notes for common slots without a matching entry.
  loaded.remove(3, kNoRecords);
  EXPECT_EQ(loaded.get("f")->numeric()->common_value_count(), 0u);

  // Run for a short and a long term because the two are kept in separate tables, so the replacing
  // of a repeated term has to hold in both.
  for (const std::string term : {"t", "a long term that the index keeps by its hash"}) {
    Bytes t;
    put_u32(t, 1);
    put_str(t, "k");
    t.push_back(0);
    put_u32(t, 2);
    put_str(t, term);
    put_bitmap(t, single_bitmap(1));
    put_str(t, term);
    put_bitmap(t, single_bitmap(2));
    auto terms = MetadataIndex::from_bytes(t);
    ASSERT_TRUE(terms.has_value());
    const json record = {{"k", term}};
    // Gives the same record for whatever slot is asked, so a wrongly kept slot 1 would show up in
    // the answer and not be hidden by a missing record.
    auto of = [&](uint32_t) -> const json* { return &record; };
    EXPECT_EQ(slots(terms->get("k")->keyword()->find(term, of)), (std::vector<uint32_t>{2}));
    EXPECT_EQ(terms->get("k")->keyword()->term_count(), 1u);
  }

  // Entries that are stored out of order are put in order, so that ranges stay exact.
  Bytes u;
  put_u32(u, 1);
  put_str(u, "n");
  u.push_back(2);
  put_u32(u, 3);
  for (auto [v, s] : std::vector<std::pair<double, uint32_t>>{{5, 0}, {1, 1}, {3, 2}}) {
    put_u64(u, std::bit_cast<uint64_t>(v));
    put_u32(u, s);
  }
  // No common values are stored, although 5, 1 and 3 are integral. The reader accepts that, and
  // ranges depend on the entries alone.
  put_u32(u, 0);
  auto unsorted = MetadataIndex::from_bytes(u);
  ASSERT_TRUE(unsorted.has_value());
  EXPECT_EQ(unsorted->get("n")->numeric()->slots_at_least(2).to_vector(),
            (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ((entries_of(*unsorted->get("n")->numeric())),
            (std::vector<std::pair<double, uint32_t>>{{1, 1}, {3, 2}, {5, 0}}));
}

// One damaged input with the error it must give. The message is compared whole, so a change of
// wording in the reader has to be made here too.
struct BadCase {
  const char* name;
  Bytes bytes;
  IoErrorKind kind;
  std::string message;
};

// The bytes of an index with one field, up to and including its type tag. The caller adds the
// body, or leaves it out to cut the input short.
Bytes field_head(const std::string& name, uint8_t tag) {
  Bytes b;
  put_u32(b, 1);
  put_str(b, name);
  b.push_back(tag);
  return b;
}

// Cases that pass a limit use the limit plus one and put no matching data after it. The expected
// error is about the size and not the end of the input, which holds the reader to checking a count
// or length before it reads what the number announces.
std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  auto eof = [&](const char* name, Bytes b) {
    cases.push_back(
        {name, std::move(b), IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"});
  };
  auto bad = [&](const char* name, Bytes b, std::string message) {
    cases.push_back({name, std::move(b), IoErrorKind::kInvalidData, std::move(message)});
  };
  eof("empty", {});
  eof("short field count", {1, 0});
  {
    Bytes b;
    put_u32(b, 10001);
    bad("field count", b, "field count too large: 10001 > 10000");
  }
  {
    Bytes b;
    // Two fields are announced and one complete boolean field follows, so the input ends exactly
    // between fields.
    put_u32(b, 2);
    put_str(b, "a");
    b.push_back(1);
    put_bitmap(b, kEmptyBitmap);
    put_bitmap(b, kEmptyBitmap);
    eof("fewer fields than announced", b);
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 65537);
    bad("name length", b, "field name length too large: 65537 > 65536");
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 4);
    b.insert(b.end(), {'a', 'b'});
    eof("short name", b);
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 3);
    // 0xC3 opens a two-byte character, but 0x28 cannot continue it. The fault is thus the one byte
    // at index 1, after the valid 'a'.
    b.insert(b.end(), {'a', 0xC3, 0x28});
    bad("name not utf-8", b, "invalid utf-8 sequence of 1 bytes from index 1");
  }
  eof("missing tag", [] {
    Bytes b;
    put_u32(b, 1);
    put_str(b, "a");
    return b;
  }());
  bad("unknown tag", field_head("a", 7), "Unknown field index type: 7");
  bad("tag 255", field_head("a", 255), "Unknown field index type: 255");
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 100000001);
    bad("term count", b, "term count too large: 100000001 > 100000000");
  }
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 1);
    put_u32(b, 65537);
    bad("term length", b, "term length too large: 65537 > 65536");
  }
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 1);
    put_u32(b, 2);
    // 0xED may be followed by 0x80 to 0x9F only. The 0xA0 makes the sequence wrong and not merely
    // unfinished, hence one bad byte at index 0.
    b.insert(b.end(), {0xED, 0xA0});  // a surrogate lead
    bad("term not utf-8", b, "invalid utf-8 sequence of 1 bytes from index 0");
  }
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 1);
    put_str(b, "t");
    put_u32(b, 16777217);
    bad("term bitmap length", b, "bitmap length too large: 16777217 > 16777216");
  }
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 1);
    put_str(b, "t");
    // The length prefix is right and the 8 bytes are present, so this reaches the bitmap parser,
    // which must refuse the content.
    put_bitmap(b, {1, 2, 3, 4, 5, 6, 7, 8});
    bad("term bitmap garbage", b, "invalid Roaring bitmap");
  }
  {
    Bytes b = field_head("a", 0);
    put_u32(b, 1);
    put_str(b, "t");
    // Announces the full 18 bytes but supplies 10. The missing bytes must be noticed before
    // parsing, since the error is an early end and not an invalid bitmap.
    put_u32(b, 18);
    Bytes bm = single_bitmap(1);
    b.insert(b.end(), bm.begin(), bm.begin() + 10);
    eof("term bitmap cut", b);
  }
  {
    Bytes b = field_head("a", 1);
    put_u32(b, 16777217);
    bad("true bitmap", b, "true bitmap too large: 16777217 > 16777216");
  }
  {
    Bytes b = field_head("a", 1);
    put_bitmap(b, kEmptyBitmap);
    put_u32(b, 16777217);
    bad("false bitmap", b, "false bitmap too large: 16777217 > 16777216");
  }
  {
    Bytes b = field_head("a", 1);
    // The true bitmap is complete and the input stops before the length of the false one.
    put_bitmap(b, kEmptyBitmap);
    eof("missing false bitmap", b);
  }
  {
    Bytes b = field_head("a", 2);
    put_u32(b, 100000001);
    bad("entries count", b, "entries count too large: 100000001 > 100000000");
  }
  {
    Bytes b = field_head("a", 2);
    // The count is exactly at its limit and so passes that check. The input then ends inside the
    // first entry, which needs 12 bytes and has 8.
    put_u32(b, 100000000);
    put_u64(b, 0);
    eof("entries beyond the bytes", b);
  }
  {
    Bytes b = field_head("a", 2);
    // A count of 0 entries takes the reader straight on to the number of common values, the part
    // under test here.
    put_u32(b, 0);
    put_u32(b, 100000001);
    bad("common values count", b, "common values count too large: 100000001 > 100000000");
  }
  {
    Bytes b = field_head("a", 2);
    put_u32(b, 0);
    put_u32(b, 1);
    put_u64(b, 1);
    put_u32(b, 16777217);
    bad("common bitmap length", b, "bitmap length too large: 16777217 > 16777216");
  }
  {
    Bytes b = field_head("a", 2);
    put_u32(b, 0);
    put_u32(b, 1);
    put_u64(b, 1);
    put_bitmap(b, {0xFF, 0xFF, 0xFF, 0xFF});
    bad("common bitmap garbage", b, "invalid Roaring bitmap");
  }
  return cases;
}

TEST(MetadataIndexBytesTest, DamagedBytesAreRefusedWithFixedMessages) {
  for (const BadCase& c : bad_cases()) {
    auto r = MetadataIndex::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(MetadataIndexBytesTest, CutAndFlippedBytesNeverCrash) {
  MetadataIndex small;
  small.index_json(1, json{{"s", "x"}, {"b", true}, {"n", 2.5}, {"i", 4}}, kNoRecords);
  // Slot 70000 lies beyond the first 65536, so the bitmap shared by slots 1 and 70000 has two
  // containers and the flips below also reach container keys, cardinalities and offsets of a
  // longer form.
  small.index_json(70000, json{{"s", "y"}, {"b", false}, {"n", -1}, {"i", 4}}, kNoRecords);
  Bytes bytes = small.to_bytes(kNoRecords).value();
  // Every strict prefix misses an announced item.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(MetadataIndex::from_bytes(ByteSpan(bytes.data(), cut)).has_value()) << cut;
  }
  // Flipped bytes either give an error or some index, which must then be usable.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The lowest bit changes a number slightly, the highest bit changes it a lot, and 0xFF inverts
    // the whole byte, so that counts and lengths are tried both near their true value and far from
    // it.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes damaged = bytes;
      damaged[i] ^= mask;
      auto r = MetadataIndex::from_bytes(damaged);
      if (r.has_value()) {
        (void)r->to_bytes(kNoRecords);
        // Removal goes through the reverse maps built from the damaged content, where entries and
        // common values need not agree any more. These are the two slots the undamaged index
        // holds.
        r->remove(1, kNoRecords);
        r->remove(70000, kNoRecords);
      }
    }
  }
}

}  // namespace
}  // namespace kovadb::kova
