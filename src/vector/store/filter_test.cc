/*
 * Checks filter selection against hand-written tables and against itself. The tables state for
 * each filter both the slots that matches() selects and the index's answer, including where the
 * index has to decline or where the two differ on numeric equality. The random test builds an
 * index through inserts, replacements and deletions, then holds each bitmap it gets against a scan
 * of the live records with matches(). In both, a record's slot is its position in the metadata
 * vector, which lets the index look values up again.
 */
#include "src/vector/store/filter.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/metadata.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using F = MetadataFilter;
using Slots = std::optional<std::vector<uint32_t>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Keeps an absent result distinct from an empty one, so a test can tell a declined filter from one
// that selects nothing.
Slots as_slots(const std::optional<SlotSet>& s) {
  if (!s.has_value()) return std::nullopt;
  return s->to_vector();
}

TEST(JsonEqualTest, KindsAndValues) {
  struct Case {
    json a, b;
    bool equal;
  };
  // Integer against float appears in both argument orders and nested in arrays and objects. The
  // pair -1 and the largest uint64_t shares one 64-bit pattern and still has to differ.
  const std::vector<Case> cases = {
      {json(1), json(1.0), false},
      {json(1.0), json(1), false},
      {json(int64_t{1}), json(uint64_t{1}), true},
      {json(int64_t{-1}), json(std::numeric_limits<uint64_t>::max()), false},
      {json(std::numeric_limits<uint64_t>::max()), json(std::numeric_limits<uint64_t>::max()),
       true},
      {json(0.0), json(-0.0), true},
      {json(kNaN), json(kNaN), false},
      {json(2.5), json(2.5), true},
      {json(nullptr), json(nullptr), true},
      {json(nullptr), json(false), false},
      {json(true), json(true), true},
      {json(true), json(1), false},
      {json("a"), json("a"), true},
      {json("a"), json("b"), false},
      {json::array({1, "x"}), json::array({1, "x"}), true},
      {json::array({1, 2}), json::array({1.0, 2}), false},
      {json::array({1, 2}), json::array({2, 1}), false},
      {json::array({1}), json::array({1, 1}), false},
      {json{{"k", 1}, {"j", "v"}}, json{{"j", "v"}, {"k", 1}}, true},
      {json{{"k", 1}}, json{{"k", 1.0}}, false},
      {json{{"k", 1}}, json{{"j", 1}}, false},
      {json::object(), json::array(), false},
  };
  // The label shows values only: NaN is dumped as null, so a failure in the NaN row would read
  // "null vs null".
  for (const Case& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
  }
  // nlohmann's own == says 1 == 1.0; ours must not.
  ASSERT_TRUE(json(1) == json(1.0));
}

// The metadata of slot s is mds[s].
auto records_of(const std::vector<json>& mds) {
  // The vector is captured by reference, so it has to outlive the callable. Its size is read at
  // each call, so records appended later are found, and a slot past the end gives nullptr.
  return [&mds](uint32_t s) -> const json* { return s < mds.size() ? &mds[s] : nullptr; };
}

// Records indexed under slots 0..n-1.
struct Fixture {
  // The records are moved into the member before the loop, so the lookup handed to index_json
  // refers to the fixture's own vector and can already reach each slot.
  explicit Fixture(std::vector<json> mds) : metadata(std::move(mds)) {
    for (size_t i = 0; i < metadata.size(); ++i) {
      index.index_json(static_cast<uint32_t>(i), metadata[i], records_of(metadata));
    }
  }
  // The slots come out in ascending order, the order in which the expected lists are written.
  std::vector<uint32_t> matching(const F& f) const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < metadata.size(); ++i) {
      if (f.matches(metadata[i])) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }
  std::vector<json> metadata;
  kova::MetadataIndex index;
};

struct EdgeCase {
  const char* name;
  F filter;
  std::vector<uint32_t> matches;  // slots of the fixture below
  // nullopt demands that the index decline, while an empty vector demands that it answer with no
  // slots.
  Slots bitmap;
};

// Rows run against one set of twelve records whose fields hold different types, so a filter can
// meet a missing field, a field of another type and a metadata value that is no object.
TEST(MetadataFilterTest, EdgeCases) {
  // 0: int 1, 1: float 1.0, 2: no metadata, 3: not an object, 4: digit string,
  // 5: empty string, 6: numbers 2 / 2.5 / 3 under "v" in slots 6..8, 9: -0.0, 10: 0, 11: bool.
  Fixture fx({json{{"n", 1}}, json{{"n", 1.0}}, json::object(), json("plain"),
              json{{"n", "12345"}, {"s", "12345"}}, json{{"s", ""}}, json{{"v", 2}},
              json{{"v", 2.5}}, json{{"v", 3}, {"x.y", "dotted"}}, json{{"z", -0.0}},
              json{{"z", 0}}, json{{"b", true}, {"v", 1}}});
  using V = std::vector<uint32_t>;
  // The third column is the result of matches() and the fourth that of the index. They part on
  // numeric equality: Eq 1.0 on "n" matches slot 1 alone, where the float is stored, while the
  // index gives 0 and 1. Ranges agree in both, also around zero: Lte -0.0 on "z" takes slots 9 and
  // 10, and Lt 0 takes neither, because the two zeros compare equal as doubles.
  const std::vector<EdgeCase> cases = {
      {"Eq 1.0 vs int 1", F::eq("n", 1.0), V{1}, V{0, 1}},
      {"Eq 1 vs float 1.0", F::eq("n", 1), V{0}, V{0, 1}},
      {"Ne without metadata", F::ne("n", 1), V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, std::nullopt},
      {"Eq without metadata", F::eq("q", 1), V{}, std::nullopt},
      {"Gt on digit string", F::gt("s", 5), V{}, std::nullopt},
      {"Gte on keyword field", F::gte("s", 0), V{}, std::nullopt},
      {"Lt", F::lt("v", 2.5), V{6, 11}, V{6, 11}},
      {"Gt", F::gt("v", 2.5), V{8}, V{8}},
      {"In without metadata", F::in("q", {1}), V{}, std::nullopt},
      {"Contains empty needle", F::contains("s", ""), V{4, 5}, std::nullopt},
      {"Contains on number", F::contains("v", ""), V{}, std::nullopt},
      {"Contains", F::contains("s", "234"), V{4}, std::nullopt},
      {"And empty", F::and_({}), V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, std::nullopt},
      {"Or empty", F::or_({}), V{}, V{}},
      {"In empty", F::in("n", {}), V{}, V{}},
      {"Eq unknown string", F::eq("s", "nobody"), V{}, std::nullopt},
      {"Eq string", F::eq("s", ""), V{5}, V{5}},
      {"Eq dotted name", F::eq("x.y", "dotted"), V{8}, V{8}},
      {"Gte 2", F::gte("v", 2), V{6, 7, 8}, V{6, 7, 8}},
      {"Lte 2", F::lte("v", 2), V{6, 11}, V{6, 11}},
      {"In 1.5 and 2", F::in("v", {1.5, 2}), V{6}, std::nullopt},
      {"In 1 and 3", F::in("v", {1, 3}), V{8, 11}, V{8, 11}},
      {"And with Ne", F::and_({F::gte("v", 2), F::ne("v", 3)}), V{6, 7}, std::nullopt},
      {"And", F::and_({F::gte("v", 1), F::lte("v", 2.5)}), V{6, 7, 11}, V{6, 7, 11}},
      {"Or", F::or_({F::eq("s", ""), F::eq("b", true)}), V{5, 11}, V{5, 11}},
      {"Or with Lt", F::or_({F::eq("s", ""), F::lt("v", 9)}), V{5, 6, 7, 8, 11}, V{5, 6, 7, 8, 11}},
      {"Or with absent", F::or_({F::eq("s", ""), F::ne("v", 9)}),
       V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, std::nullopt},
      {"Eq -0.0 vs 0", F::eq("z", -0.0), V{9}, V{9, 10}},
      {"Eq 0 vs -0.0", F::eq("z", 0), V{10}, V{9, 10}},
      {"Eq bool", F::eq("b", true), V{11}, V{11}},
      {"Eq bool false none", F::eq("b", false), V{}, V{}},
      {"Eq bool on numeric", F::eq("v", true), V{}, std::nullopt},
      {"Eq fraction", F::eq("v", 2.5), V{7}, std::nullopt},
      {"Eq missing key", F::eq("v", 7), V{}, std::nullopt},
      {"Eq null", F::eq("v", nullptr), V{}, std::nullopt},
      {"Eq array", F::eq("v", json::array({2})), V{}, std::nullopt},
      {"Gte NaN", F::gte("v", kNaN), V{}, V{}},
      {"Lte NaN", F::lte("v", kNaN), V{}, V{}},
      {"Gte unknown field", F::gte("q", 0), V{}, std::nullopt},
      {"Lt unknown field", F::lt("q", 0), V{}, std::nullopt},
      {"Lt 0 over both zeros", F::lt("z", 0), V{}, V{}},
      {"Gt -0.0 over both zeros", F::gt("z", -0.0), V{}, V{}},
      {"Lte -0.0 over both zeros", F::lte("z", -0.0), V{9, 10}, V{9, 10}},
      {"Gt -inf", F::gt("v", -kInf), V{6, 7, 8, 11}, V{6, 7, 8, 11}},
      {"Gt inf", F::gt("v", kInf), V{}, V{}},
      {"Lt NaN", F::lt("v", kNaN), V{}, V{}},
      {"Gt and Lt on one field", F::and_({F::gt("v", 2), F::lt("v", 3)}), V{7}, V{7}},
      {"Gte and Lte at one value", F::and_({F::gte("v", 2.5), F::lte("v", 2.5)}), V{7}, V{7}},
      {"Gt and Lte at one value", F::and_({F::gt("v", 2.5), F::lte("v", 2.5)}), V{}, V{}},
      {"Three ranges on one field", F::and_({F::gte("v", 1), F::lt("v", 3), F::gt("v", 1)}),
       V{6, 7}, V{6, 7}},
      {"Ranges on two fields", F::and_({F::gte("v", 2), F::lt("z", 1)}), V{}, V{}},
      {"Range and Eq", F::and_({F::lt("v", 3), F::eq("b", true)}), V{11}, V{11}},
      {"Range with NaN in And", F::and_({F::gte("v", 1), F::lt("v", kNaN)}), V{}, V{}},
      {"Range on keyword field in And", F::and_({F::eq("b", true), F::lt("s", 1)}), V{},
       std::nullopt},
  };
  for (const EdgeCase& c : cases) {
    EXPECT_EQ(fx.matching(c.filter), c.matches) << c.name;
    EXPECT_EQ(as_slots(c.filter.evaluate_bitmap(fx.index, records_of(fx.metadata))), c.bitmap)
        << c.name;
  }
  // A record stored without metadata may be passed as null or as an empty object.
  for (const EdgeCase& c : cases) {
    // Both forms lack every field, so leaves see the same missing member: Ne holds and the other
    // leaf kinds fail.
    EXPECT_EQ(c.filter.matches(json(nullptr)), c.filter.matches(json::object())) << c.name;
  }
}

TEST(MetadataFilterTest, AccessorsAndCopies) {
  // One child for each kind of payload: a single value, a value list, a substring and a bound, so
  // a copy that dropped one of them would show.
  F f = F::and_({F::eq("a", 1), F::in("b", {"x", "y"}), F::contains("c", "sub"), F::lt("d", 2)});
  F copy = f;
  EXPECT_EQ(copy.kind(), F::Kind::kAnd);
  // ASSERT, not EXPECT, because the lines below index into the children and would read out of
  // bounds if some were missing.
  ASSERT_EQ(copy.children().size(), 4u);
  EXPECT_EQ(copy.children()[0].field(), "a");
  EXPECT_EQ(copy.children()[0].value(), json(1));
  EXPECT_EQ(copy.children()[1].values().size(), 2u);
  EXPECT_EQ(copy.children()[2].substring(), "sub");
  EXPECT_EQ(copy.children()[3].bound(), 2.0);
  // Pins the number of the last kind; the numbers matter because matches() uses them as indexes
  // into its function table.
  EXPECT_EQ(static_cast<int>(F::or_({}).kind()), 9);
  // An And carries no value, so value() has to fail its check rather than read the front of an
  // empty vector.
  EXPECT_THROW((void)copy.value(), AssertionFailure);
}

// ----- randomised oracle: evaluate_bitmap against matches over every live record -----

class RandomSource {
 public:
  // The seed fixes the generator's sequence, so a failing filter number can be reproduced by
  // running the same build again.
  explicit RandomSource(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. `n` must not be 0, as the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // Scalar values drawn so that integral numbers are always JSON integers and floats are
  // never integral: numeric equality then means the same in both evaluations.
  json value() {
    switch (below(10)) {
      case 0:
      case 1:
        // Signed values from -4 to 4; the next case draws unsigned 0 to 4. The overlap makes equal
        // numbers of different JSON types meet.
        return json(static_cast<int64_t>(below(9)) - 4);
      case 2:
        return json(uint64_t{below(5)});
      case 3: {
        // None of these equals an integer drawn above, which lie between -4 and 4, so comparing by
        // double value cannot join a float with an integer.
        static const double kFloats[] = {0.5, -1.5, 2.25, 1e300, -1e300, kInf, -kInf};
        return json(kFloats[below(std::size(kFloats))]);
      }
      case 4:
      case 5: {
        // The last two are long enough for the index to keep them by hash.
        static const char* kStrings[] = {"",
                                         "red",
                                         "green",
                                         "blue",
                                         "redgreen",
                                         "RED",
                                         "a paragraph of text long enough to be hashed: one",
                                         "a paragraph of text long enough to be hashed: two"};
        return json(kStrings[below(std::size(kStrings))]);
      }
      case 6:
        return json(chance(50));
      case 7:
        // Null here, like the array and object below, makes equality filters that the index
        // declines.
        return json(nullptr);
      case 8:
        return json::array({1, "red"});
      default:
        return json{{"a", 1}};
    }
  }

  std::string field() {
    // Records and filters draw from the same few names, so filters often hit a field that exists,
    // and one field collects values of several types.
    static const char* kFields[] = {"a", "b", "c", "d", "x.y"};
    return kFields[below(std::size(kFields))];
  }

  json metadata() {
    switch (below(20)) {
      case 0:
        return json(nullptr);
      case 1:
        return json::object();
      case 2:
        return json::array({1, 2});
      case 3:
        return json("text");
      default: {
        json md = json::object();
        // The count is drawn once, in the initialiser; in the condition it would be drawn anew
        // each round. A field drawn twice is overwritten, so a record may end with fewer than `n`
        // members.
        for (size_t i = 0, n = below(5); i < n; ++i) md[field()] = value();
        return md;
      }
    }
  }

  double bound() {
    // Apart from NaN, each bound is also a number that value() can draw, so open and closed ends
    // give different results.
    static const double kBounds[] = {-4, -1.5, 0, 0.5, 2, 3, 1e300, kInf, -kInf, kNaN};
    return kBounds[below(std::size(kBounds))];
  }

  F filter(int depth) {
    // At depth 0 only picks 0 to 8 remain, all leaves, which ends the recursion. Above that, 9
    // makes an And and 10 or 11 an Or.
    size_t pick = below(depth > 0 ? 12 : 9);
    switch (pick) {
      case 0:
      case 1:
        return F::eq(field(), value());
      case 2:
        return F::ne(field(), value());
      case 3:
        return F::gte(field(), bound());
      case 4:
        return F::lte(field(), bound());
      case 5:
        return chance(50) ? F::lt(field(), bound()) : F::gt(field(), bound());
      case 6: {
        std::vector<json> values;
        for (size_t i = 0, n = below(4); i < n; ++i) values.push_back(value());
        return F::in(field(), std::move(values));
      }
      case 7: {
        static const char* kNeedles[] = {"", "red", "een", "zzz"};
        return F::contains(field(), kNeedles[below(std::size(kNeedles))]);
      }
      case 8:
        return F::eq(field(), value());
      default: {
        std::vector<F> children;
        // Zero to three children, so empty And and Or nodes occur as well.
        for (size_t i = 0, n = below(4); i < n; ++i) children.push_back(filter(depth - 1));
        return pick == 9 ? F::and_(std::move(children)) : F::or_(std::move(children));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(MetadataFilterTest, BitmapEqualsPerRecordMatchesOnRandomData) {
  RandomSource rnd(2024);
  // A store-like history: records are inserted, replaced (old slot removed from the index, new
  // slot appended) and deleted.
  std::vector<json> metadata;
  // Runs parallel to `metadata`: entries are never erased from either, so a slot keeps its number
  // after its record is deleted.
  std::vector<bool> live;
  kova::MetadataIndex index;
  for (int step = 0; step < 4000; ++step) {
    if (!metadata.empty() && rnd.chance(20)) {
      auto slot = static_cast<uint32_t>(rnd.below(metadata.size()));
      // The slot drawn may already be dead; it is then not removed a second time, and the step
      // still goes on to the draw below.
      if (live[slot]) {
        // The record stays in the vector, so the index can still look up the values it is
        // removing.
        index.remove(slot, records_of(metadata));
        live[slot] = false;
      }
      if (rnd.chance(50)) continue;  // a deletion; otherwise a replacement
    }
    // Taken before push_back, so it is the position the new record is about to get.
    auto slot = static_cast<uint32_t>(metadata.size());
    metadata.push_back(rnd.metadata());
    live.push_back(true);
    // Called after push_back, so that the lookup already finds the record under its new slot.
    index.index_json(slot, metadata.back(), records_of(metadata));
  }
  auto bytes = index.to_bytes(records_of(metadata));
  ASSERT_TRUE(bytes.has_value());
  // The reloaded copy has to behave like the index built step by step, which the loop below checks
  // for each filter.
  auto reloaded = kova::MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();

  int answered = 0;
  int nonempty = 0;
  const int kFilters = 3000;
  for (int i = 0; i < kFilters; ++i) {
    F f = rnd.filter(3);
    std::vector<uint32_t> expected;
    for (size_t s = 0; s < metadata.size(); ++s) {
      // Scanning upward gives ascending slots, the order in which the bitmap's vector is compared.
      if (live[s] && f.matches(metadata[s])) expected.push_back(static_cast<uint32_t>(s));
    }
    auto got = f.evaluate_bitmap(index, records_of(metadata));
    // Compared before the skip below, so the reloaded index also has to decline the same filters.
    EXPECT_EQ(as_slots(f.evaluate_bitmap(*reloaded, records_of(metadata))), as_slots(got));
    // A declined filter makes no claim about the slots, so there is nothing to hold against
    // `expected`.
    if (!got.has_value()) continue;
    ++answered;
    if (!expected.empty()) ++nonempty;
    // The index holds live slots only, so its answer equals the live matches exactly.
    ASSERT_EQ(got->to_vector(), expected) << "filter #" << i;
  }
  // Keep the oracle meaningful: a good share of the filters must be answered by the index.
  EXPECT_GT(answered, kFilters / 5);
  // With 3000 filters, more than 600 have to be answered and more than 300 of those have to select
  // something; otherwise the comparison could pass on declined or empty results.
  EXPECT_GT(nonempty, kFilters / 10);
}

}  // namespace
}  // namespace kovadb::store
