/*
 * Tests range weights over real segments that write_segment builds in memory, with document ids
 * equal to positions in the input. A five-document segment pins down edge bounds, refusals and
 * explanations. A segment of 3000 random documents compares matches, counts and seeks with a
 * brute-force filter, and a JSON segment covers the conversion of bounds between number types. The
 * helpers walk, error_of and is_empty_scorer each build a new scorer, so no position carries over
 * between checks.
 */
#include "text_engine/core/query/fast_field_range_weight.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/segment_writer.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/automaton_weight.h"
#include "text_engine/core/query/expansion_queries.h"
#include "text_engine/core/query/range_docset.h"

namespace brennox::query {
namespace {

using common::DateTime;
using schema::Field;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using TermBound = common::Bound<Term>;
using Range = common::BoundsRange<Term>;
using Ip = std::array<uint8_t, 16>;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One segment written by the segment writer, with a reader over it.
struct Segment {
  // Members are destroyed in reverse order, so the index outlives the reader.
  index::Index index;
  // Optional because the segment has to be written before a reader can be opened on it.
  std::optional<index::SegmentReader> reader;
};

// Documents are added in order to a single segment, so the position in `docs` is the document id
// that the expected lists use.
Segment write_segment(schema::Schema schema, std::vector<CompactDoc> docs) {
  index::IndexBuilder builder;
  builder.set_schema(std::move(schema));
  Segment out{builder.create_in_ram().value(), std::nullopt};
  index::Segment segment = out.index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(15'000'000, segment).value();
  uint64_t opstamp = 0;
  const uint32_t n = static_cast<uint32_t>(docs.size());
  for (CompactDoc& d : docs) {
    auto added = writer.add_document(indexer::AddOperation{opstamp++, std::move(d)});
    // The streamed part is evaluated only on failure, so error() is not called on a successful
    // result.
    EXPECT_TRUE(added.has_value()) << added.error().display();
  }
  // Finishing consumes the writer and must come before the reader is opened on the segment.
  auto finished = std::move(writer).finish_segment();
  EXPECT_TRUE(finished.has_value()) << finished.error().display();
  // The segment handle was made before any document was written, so it is given the count here.
  out.reader.emplace(index::SegmentReader::open(segment.with_document_count(n)).value());
  return out;
}

// Calling this again for the same field adds another value, which is how the tests make
// multi-valued documents.
void push(CompactDoc& doc, uint32_t field, OwnedValue value) {
  EXPECT_TRUE(doc.push_field_value(field, value).has_value());
}

// `make` selects the field type; u64, i64, f64 and boolean all take the same options. Setting
// `fast` is what gives the field a column to scan.
schema::FieldEntry fast_numeric(std::string name,
                                schema::FieldType (*make)(schema::NumericOptions)) {
  schema::NumericOptions o;
  o.fast = true;
  return schema::FieldEntry(std::move(name), make(o));
}

schema::FieldEntry fast_ip(std::string name) {
  schema::IpAddrOptions o;
  o.fast = true;
  return schema::FieldEntry(std::move(name), schema::FieldType::ip_addr(o));
}

schema::FieldEntry fast_text(std::string name) {
  schema::TextOptions o;
  o.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  return schema::FieldEntry(std::move(name), schema::FieldType::str(o));
}

schema::FieldEntry fast_json(std::string name) {
  schema::JsonObjectOptions o;
  o.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
  return schema::FieldEntry(std::move(name), schema::FieldType::json_object(o));
}

Term ip_term(Field f, const Ip& octets) {
  return Term::from_field_ip_addr(f, schema::Ipv6Addr{octets});
}
// The payload goes in as it is, so a bound need not be a value that any document holds.
Term str_term(Field f, std::string_view s) {
  return Term::with_bytes_and_field_and_payload(schema::Type::kStr, f, s);
}

std::string term_text(const Term& t) { return t.debug_string().value(); }

// The matches of the weight in the segment, walked by advance.
std::vector<DocId> walk(const Weight& w, const index::SegmentReader& reader) {
  auto s = w.scorer(reader, 1.0f).value();
  std::vector<DocId> out;
  // A new scorer already stands on its first match, so doc() is read before the first advance().
  // One without matches starts at TERMINATED.
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) out.push_back(d);
  return out;
}

std::string error_of(const Weight& w, const index::SegmentReader& reader) {
  // An unexpected success yields a fixed text, so the comparison fails with a readable message
  // instead of a call to error() on a value.
  auto s = w.scorer(reader, 1.0f);
  return s.has_value() ? "no error" : s.error().display();
}

bool is_empty_scorer(const Weight& w, const index::SegmentReader& reader) {
  auto s = w.scorer(reader, 1.0f).value();
  // Tells a range recognised as empty from a scan that finds nothing; walk() returns an empty list
  // for both.
  return s->type_id() == type_id_of<EmptyScorer>();
}

// ---- the edge cases, over a small segment

constexpr Field kU(0), kO(1), kP(2), kI(3);

const Ip kIpZero{};
const Ip kIpOnes = [] {
  Ip ip;
  ip.fill(0xFF);
  return ip;
}();
// Builds the IPv6-mapped form: ten zero bytes, two 0xFF bytes, then the four octets. Such
// addresses therefore sort by their octets and lie between kIpZero and kIpOnes.
Ip ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Ip ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = a;
  ip[13] = b;
  ip[14] = c;
  ip[15] = d;
  return ip;
}

class FastFieldRangeEdgeTest : public ::testing::Test {
 protected:
  // The order of the fields has to match the ids in kU, kO, kP and kI.
  static schema::Schema edge_schema() {
    schema::SchemaBuilder b;
    b.add_field(fast_numeric("u", schema::FieldType::u64));
    b.add_field(fast_numeric("o", schema::FieldType::boolean));
    b.add_field(fast_ip("p"));
    b.add_field(fast_numeric("i", schema::FieldType::i64));
    return std::move(b).build();
  }
  // u: 1, 5, 10, 0, 3 (doc 4 has 3 and 4); o: alternating; p: addresses around the ends.
  Segment seg_ = [] {
    const uint64_t u[5] = {1, 5, 10, 0, 3};
    const Ip p[5] = {kIpZero, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), kIpOnes, ip4(192, 168, 0, 1)};
    std::vector<CompactDoc> docs(5);
    for (uint32_t d = 0; d < 5; ++d) {
      push(docs[d], 0, OwnedValue(u[d]));
      push(docs[d], 1, OwnedValue(d % 2 == 0));
      push(docs[d], 2, OwnedValue(p[d]));
      // Gives -2, -1, 0, 1 and 2, so a range can cross zero.
      push(docs[d], 3, OwnedValue(int64_t{d} - 2));
    }
    // The second value lets a range over 3 and 4 hit document 4 twice, although it must be
    // returned once.
    push(docs[4], 0, OwnedValue(uint64_t{4}));
    return write_segment(edge_schema(), std::move(docs));
  }();
  const index::SegmentReader& reader() const { return *seg_.reader; }
};

TEST_F(FastFieldRangeEdgeTest, BoundsAtTheEndsOfTheValueRange) {
  auto u = [](uint64_t v) { return Term::from_field_u64(kU, v); };
  const auto inc = [](Term t) { return TermBound::included(std::move(t)); };
  const auto exc = [](Term t) { return TermBound::excluded(std::move(t)); };
  const TermBound open = TermBound::unbounded();
  struct Case {
    const char* what;
    Range range;
    std::vector<DocId> docs;
    // Whether the scorer must be an EmptyScorer, which is a stronger demand than an empty list of
    // documents.
    bool empty_scorer;
  };
  // The values of u run from 0 to 10. An upper bound of 1000 is left alone, a lower bound of 11
  // lies past the end, and excluded 1 and 10 become 2 to 9, which holds the 5 of document 1 and
  // the 3 and 4 of document 4. The bounds at the ends of the u64 and address ranges would wrap
  // around if they were stepped without a check.
  const Case cases[] = {
      {"included upper above the maximum", {inc(u(5)), inc(u(1000))}, {1, 2}, false},
      {"included upper at u64 max", {inc(u(4)), inc(u(kU64Max))}, {1, 2, 4}, false},
      {"excluded lower at u64 max", {exc(u(kU64Max)), open}, {}, true},
      {"excluded upper at 0", {open, exc(u(0))}, {}, true},
      {"included upper at 0", {open, inc(u(0))}, {3}, false},
      {"lower above upper", {inc(u(6)), inc(u(5))}, {}, true},
      {"equal excluded bounds", {exc(u(5)), exc(u(5))}, {}, true},
      {"lower above the maximum", {inc(u(11)), open}, {}, true},
      {"excluded bounds inside", {exc(u(1)), exc(u(10))}, {1, 4}, false},
      {"multi-valued document once", {inc(u(3)), inc(u(4))}, {4}, false},
      {"ip excluded lower at all ones", {exc(ip_term(kP, kIpOnes)), open}, {}, true},
      {"ip excluded upper at zero", {open, exc(ip_term(kP, kIpZero))}, {}, true},
      {"ip included ends",
       {inc(ip_term(kP, kIpZero)), inc(ip_term(kP, kIpOnes))},
       {0, 1, 2, 3, 4},
       false},
      {"ip between", {exc(ip_term(kP, ip4(10, 0, 0, 1))), open}, {2, 3, 4}, false},
      {"ip lower above upper",
       {inc(ip_term(kP, ip4(10, 0, 0, 2))), inc(ip_term(kP, ip4(10, 0, 0, 1)))},
       {},
       true},
      {"i64 across zero",
       {inc(Term::from_field_i64(kI, -1)), exc(Term::from_field_i64(kI, 2))},
       {1, 2, 3},
       false},
  };
  for (const Case& c : cases) {
    // Each case has at least one bounded side, and its term supplies the field.
    FastFieldRangeWeight w(c.range.lower_bound.is_unbounded() ? c.range.upper_bound.value.field()
                                                              : c.range.lower_bound.value.field(),
                           c.range);
    EXPECT_EQ(walk(w, reader()), c.docs) << c.what;
    EXPECT_EQ(is_empty_scorer(w, reader()), c.empty_scorer) << c.what;
  }
  // Without bounds every document matches, with or without a value.
  EXPECT_EQ(walk(FastFieldRangeWeight(kU, {open, open}), reader()),
            (std::vector<DocId>{0, 1, 2, 3, 4}));
}

TEST_F(FastFieldRangeEdgeTest, RefusedBoundsAndExplanations) {
  const Term yes = Term::from_field_bool(kO, true);
  // The term has the field's own type, so it passes the type check in scorer() and is refused by
  // numeric_bound, which takes no bools.
  EXPECT_EQ(error_of(FastFieldRangeWeight(kO, {TermBound::included(yes), TermBound::unbounded()}),
                     reader()),
            "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got " +
                term_text(yes) + "'");
  // A number bound of the wrong width.
  const Term short_u64 = Term::with_bytes_and_field_and_payload(schema::Type::kU64, kU, "abc");
  // The upper bound is the only one and so becomes the reference. Its type is right, but it has 3
  // bytes where 8 are needed.
  EXPECT_EQ(
      error_of(FastFieldRangeWeight(kU, {TermBound::unbounded(), TermBound::included(short_u64)}),
               reader()),
      "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got " +
          term_text(short_u64) + "'");
  // The lower bound is a proper address and passes the type check for the range; the number in the
  // upper bound is found only when ip_bound_value looks at it.
  EXPECT_EQ(error_of(FastFieldRangeWeight(kP, {TermBound::included(ip_term(kP, kIpZero)),
                                               TermBound::included(Term::from_field_u64(kP, 3))}),
                     reader()),
            "An invalid argument was passed: 'Expected ip address'");
  // A reference term of another type than the field's is a broken invariant.
  EXPECT_THROW((void)FastFieldRangeWeight(
                   kU, {TermBound::included(Term::from_field_i64(kU, 1)), TermBound::unbounded()})
                   .scorer(reader(), 1.0f),
               kovadb::AssertionFailure);

  FastFieldRangeWeight w(
      kU, {TermBound::included(Term::from_field_u64(kU, 5)), TermBound::unbounded()});
  // Values of at least 5 are in documents 1 and 2. Document 2 is explained here, while document 3
  // holds 0 and gives the error below.
  auto e = w.explain(reader(), 2).value();
  EXPECT_EQ(e.description(), "Const");
  EXPECT_EQ(e.value(), 1.0f);
  EXPECT_FALSE(e.details().has_value());
  EXPECT_FALSE(e.context().has_value());
  EXPECT_EQ(w.explain(reader(), 3).error().display(),
            "An invalid argument was passed: 'Document #(3) does not match'");
  auto boosted = w.scorer(reader(), 2.5f).value();
  // The score is the boost itself, since every match of a range counts the same.
  EXPECT_EQ(boosted->score(), 2.5f);
  // The hint is 5, the number of documents in the segment, although two match; count() gives the
  // exact figure.
  EXPECT_EQ(boosted->size_hint(), 5u);
  EXPECT_EQ(w.count(reader()).value(), 2u);
}

// ---- differential: random columns and ranges against brute force

enum FieldNo : uint32_t { kU1, kI1, kF1, kP1, kUm, kIm, kFm, kPm, kS, kT };

// The fields are added in the order of FieldNo, whose values serve as field ids. The test fills
// u1, i1, f1, p1 and t with one value per document, and um, im, fm, pm and s with up to three.
schema::Schema random_schema() {
  schema::SchemaBuilder b;
  b.add_field(fast_numeric("u1", schema::FieldType::u64));
  b.add_field(fast_numeric("i1", schema::FieldType::i64));
  b.add_field(fast_numeric("f1", schema::FieldType::f64));
  b.add_field(fast_ip("p1"));
  b.add_field(fast_numeric("um", schema::FieldType::u64));
  b.add_field(fast_numeric("im", schema::FieldType::i64));
  b.add_field(fast_numeric("fm", schema::FieldType::f64));
  b.add_field(fast_ip("pm"));
  b.add_field(fast_text("s"));
  schema::TextOptions t;
  // This field has no column. The raw tokenizer keeps each value whole as one term, so a range
  // over the terms is also a range over the values.
  t.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, false,
                                         schema::TokenizerName("raw")};
  b.add_field(schema::FieldEntry("t", schema::FieldType::str(t)));
  return std::move(b).build();
}

// Values per document of one field, and the pool bounds are drawn from.
template <typename T>
struct Values {
  // Indexed by document id; an inner list may be empty.
  std::vector<std::vector<T>> docs;
  // Holds values that occur in the documents as well as freshly drawn ones, so bounds fall both on
  // stored values and between them.
  std::vector<T> pool;
};

// The expected result, worked out without any index. A document matches if a single value meets
// both bounds; one value below the range and one above it do not add up to a match.
template <typename T>
std::vector<DocId> brute(const Values<T>& values, const common::Bound<T>& lo,
                         const common::Bound<T>& hi) {
  using K = typename common::Bound<T>::Kind;
  // Uses nothing but `<`. For address arrays this compares byte by byte from the front, the same
  // order as their 128-bit numbers.
  auto in = [&](const T& v) {
    if (lo.kind == K::kIncluded && v < lo.value) return false;
    if (lo.kind == K::kExcluded && !(lo.value < v)) return false;
    if (hi.kind == K::kIncluded && hi.value < v) return false;
    if (hi.kind == K::kExcluded && !(v < hi.value)) return false;
    return true;
  };
  std::vector<DocId> out;
  for (DocId d = 0; d < values.docs.size(); ++d) {
    if (std::any_of(values.docs[d].begin(), values.docs[d].end(), in)) out.push_back(d);
  }
  return out;
}

// Advances and seeks of every reach (within a window, across its edges, far enough to reset
// it, backwards) against the expected matches.
void check_seeks(Scorer& s, const std::vector<DocId>& expected, std::mt19937_64& rng,
                 const std::string& what) {
  // Predicts where the scorer must land, by binary search in the sorted matches.
  auto first_at_or_after = [&](DocId t) {
    auto it = std::lower_bound(expected.begin(), expected.end(), t);
    return it == expected.end() ? TERMINATED : *it;
  };
  DocId cur = expected.empty() ? TERMINATED : expected[0];
  // The scorer must be new: the model starts at the first match, and every later step is computed
  // from there.
  ASSERT_EQ(s.doc(), cur) << what;
  // Stops early at the end of the matches, so no step is taken from TERMINATED.
  for (int step = 0; step < 80 && cur != TERMINATED; ++step) {
    // Of ten draws, three advance, one seeks backwards, three seek 1 to 140 documents ahead and
    // three seek 100 to 1599 ahead.
    const uint64_t op = rng() % 10;
    if (op < 3) {
      cur = first_at_or_after(cur + 1);
      ASSERT_EQ(s.advance(), cur) << what << " advance at step " << step;
      continue;
    }
    DocId target;
    if (op == 3) {
      // The step back is capped at `cur`, so the unsigned subtraction cannot wrap below 0.
      target = cur - std::min<DocId>(cur, static_cast<DocId>(rng() % 50));  // backwards
    } else if (op < 7) {
      target = cur + 1 + static_cast<DocId>(rng() % 140);  // near, around 128
    } else {
      target = cur + 100 + static_cast<DocId>(rng() % 1500);  // far
    }
    // A target at or before the current document must leave the scorer where it is, so the
    // expected position changes only for a later one.
    if (target > cur) cur = first_at_or_after(target);
    ASSERT_EQ(s.seek(target), cur) << what << " seek " << target << " at step " << step;
  }
}

TEST(FastFieldRangeDifferentialTest, RandomRangesMatchBruteForce) {
  constexpr uint32_t kDocs = 3000;
  // The fixed seed makes a failure repeat in the same build. Data and queries draw from one
  // generator, so an added draw changes everything after it.
  std::mt19937_64 rng(42);
  Values<uint64_t> u1, um;
  Values<int64_t> i1, im;
  Values<double> f1, fm;
  Values<Ip> p1, pm;
  Values<std::string> s, t;
  std::vector<Ip> ip_pool{kIpZero, kIpOnes};
  // Together with the two ends this makes 32 addresses for 3000 documents, so equal values are
  // frequent and bounds often hit stored ones.
  for (int k = 0; k < 30; ++k) {
    ip_pool.push_back(ip4(10, 0, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng())));
  }
  // About one value in eight is among the three largest u64 values and the rest are below 1000, so
  // the column has a wide gap and bounds come close to overflow.
  auto gen_u = [&] { return rng() % 8 == 0 ? kU64Max - rng() % 3 : rng() % 1000; };
  // About one value in nine lies at the very bottom of the i64 range, the others between -500 and
  // 500.
  auto gen_i = [&] {
    return rng() % 9 == 0 ? std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 3)
                          : static_cast<int64_t>(rng() % 1001) - 500;
  };
  auto gen_f = [&] {
    // Multiples of 1/64 from -156.25 to 156.25, which f64 holds exactly, so the model and the
    // column compare equal numbers.
    return static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 64.0;
  };
  auto gen_p = [&] { return ip_pool[rng() % ip_pool.size()]; };
  // At most 300 different strings, ordered as text and not as numbers: "w15" comes before "w2".
  auto gen_s = [&] { return "w" + std::to_string(rng() % 300); };
  std::vector<CompactDoc> docs(kDocs);
  // Writes each value both to the model and to the document, so the two cannot drift apart. All
  // calls must come before write_segment, which takes `docs` away.
  auto fill = [&](auto& single, auto& multi, uint32_t f_single, uint32_t f_multi, auto gen) {
    single.docs.resize(kDocs);
    multi.docs.resize(kDocs);
    for (uint32_t d = 0; d < kDocs; ++d) {
      auto v = gen();
      single.docs[d].push_back(v);
      push(docs[d], f_single, OwnedValue(v));
      // Long stretches without values, then documents of up to three values.
      const uint32_t n = (d / 400) % 3 == 1 ? 0 : static_cast<uint32_t>(rng() % 4);
      // Runs zero times for documents 400 to 799, 1600 to 1999 and 2800 to 2999, which leaves gaps
      // that a seek or an advance has to cross.
      for (uint32_t k = 0; k < n; ++k) {
        auto m = gen();
        multi.docs[d].push_back(m);
        push(docs[d], f_multi, OwnedValue(m));
      }
    }
    // Adds 40 stored values and 40 new ones, 80 in all.
    for (int k = 0; k < 40; ++k) {
      single.pool.push_back(single.docs[rng() % kDocs][0]);
      single.pool.push_back(gen());
    }
    // The multi-valued field borrows this pool, so its bounds need not occur in its own column.
    multi.pool = single.pool;
  };
  fill(u1, um, kU1, kUm, gen_u);
  fill(i1, im, kI1, kIm, gen_i);
  fill(f1, fm, kF1, kFm, gen_f);
  fill(p1, pm, kP1, kPm, gen_p);
  // The text fields go in the other way round: t is the single-valued one and s the multi-valued
  // one.
  fill(t, s, kT, kS, gen_s);
  // These reach places that stored values do not: "w" sorts before every generated string, "zzz"
  // after them all, and "w15x" among them.
  s.pool.insert(s.pool.end(), {"", "w", "w15x", "zzz", "w299"});
  // The exact ends of the u64 range, where an excluded bound has no next code to step to.
  u1.pool.insert(u1.pool.end(), {0, kU64Max});
  // Copied again because u1.pool has grown since fill() copied it.
  um.pool = u1.pool;
  Segment seg = write_segment(random_schema(), std::move(docs));
  const index::SegmentReader& reader = *seg.reader;
  const schema::Schema& schema = seg.index.schema();

  // Draws 60 random ranges for one field and checks each against brute(). The model and the query
  // get their bounds from the same `lo` and `hi`; `make_term` only translates the values into
  // terms.
  auto run = [&](auto& values, Field field, auto make_term, const char* name) {
    using T = typename std::decay_t<decltype(values.pool)>::value_type;
    for (int round = 0; round < 60; ++round) {
      auto bound = [&]() {
        // Two in five bounds are included, two in five excluded and one in five open.
        const uint64_t k = rng() % 5;
        T v = values.pool[rng() % values.pool.size()];
        return k < 2   ? common::Bound<T>::included(v)
               : k < 4 ? common::Bound<T>::excluded(v)
                       : common::Bound<T>::unbounded();
      };
      common::Bound<T> lo = bound(), hi = bound();
      // RangeQuery is given no field besides the one in its terms, so at least one side has to be
      // bounded.
      if (lo.is_unbounded() && hi.is_unbounded()) lo = common::Bound<T>::included(values.pool[0]);
      // Every third round puts inverted bounds in order; only the values swap, the kinds stay. The
      // other rounds leave them, so empty ranges are tried as well.
      if (round % 3 == 0 && !lo.is_unbounded() && !hi.is_unbounded() && hi.value < lo.value) {
        std::swap(lo.value, hi.value);  // mostly non-empty ranges
      }
      const std::vector<DocId> expected = brute(values, lo, hi);
      const Range range{lo.map_bound(make_term), hi.map_bound(make_term)};
      const std::string what = std::string(name) + " round " + std::to_string(round);
      // Going through RangeQuery also tests its choice of weight: a field with a column must get
      // the column scan, any other the inverted index.
      auto w = RangeQuery(range).weight(EnableScoring::disabled_from_schema(schema)).value();
      const bool fast = schema.get_field_entry(field).is_fast();
      EXPECT_EQ(dynamic_cast<const FastFieldRangeWeight*>(w.get()) != nullptr, fast) << what;
      EXPECT_EQ(dynamic_cast<const InvertedIndexRangeWeight*>(w.get()) != nullptr, !fast) << what;
      EXPECT_EQ(walk(*w, reader), expected) << what;
      std::vector<DocId> filled;
      // The matches arrive here in batches, a second route through the scorer that has to agree
      // with walk() and with count().
      ASSERT_TRUE(w->for_each_no_score(reader, [&](std::span<const DocId> ids) {
                     filled.insert(filled.end(), ids.begin(), ids.end());
                   }).has_value());
      EXPECT_EQ(filled, expected) << what;
      EXPECT_EQ(w->count(reader).value(), expected.size()) << what;
      auto scorer = w->scorer(reader, 1.0f).value();
      // A failed ASSERT inside check_seeks returns from that function only, so the remaining
      // rounds still run.
      check_seeks(*scorer, expected, rng, what);
    }
  };
  // Each maker takes a field and returns the function from value to term that run() passes to
  // map_bound().
  auto u64_term = [](Field f) { return [f](uint64_t v) { return Term::from_field_u64(f, v); }; };
  auto i64_term = [](Field f) { return [f](int64_t v) { return Term::from_field_i64(f, v); }; };
  auto f64_term = [](Field f) { return [f](double v) { return Term::from_field_f64(f, v); }; };
  auto ip_of = [](Field f) { return [f](const Ip& v) { return ip_term(f, v); }; };
  auto str_of = [](Field f) { return [f](const std::string& v) { return str_term(f, v); }; };
  run(u1, Field(kU1), u64_term(Field(kU1)), "u64 single");
  run(um, Field(kUm), u64_term(Field(kUm)), "u64 multi");
  run(i1, Field(kI1), i64_term(Field(kI1)), "i64 single");
  run(im, Field(kIm), i64_term(Field(kIm)), "i64 multi");
  run(f1, Field(kF1), f64_term(Field(kF1)), "f64 single");
  run(fm, Field(kFm), f64_term(Field(kFm)), "f64 multi");
  run(p1, Field(kP1), ip_of(Field(kP1)), "ip single");
  run(pm, Field(kPm), ip_of(Field(kPm)), "ip multi");
  run(s, Field(kS), str_of(Field(kS)), "fast text");
  // The one run that must use the inverted index, since t was declared without a column.
  run(t, Field(kT), str_of(Field(kT)), "indexed text");
}

// ---- JSON fields

constexpr Field kJ(0);

// n: i64 0..10; big: u64 with values above the i64 range; x: f64 k + 0.5; s: strings; d: dates;
// flag: bools; "a.b": a key holding a dot.
class FastFieldRangeJsonTest : public ::testing::Test {
 protected:
  // Four full cycles of the 11 values of n, so each value of n is in exactly four documents.
  static constexpr uint32_t kDocs = 44;
  // 2^63, the smallest number that no i64 can hold.
  static constexpr uint64_t kTop = uint64_t{1} << 63;
  static int64_t n_of(uint32_t d) { return d % 11; }
  // Even documents hold their own number and odd ones 2^63 plus it. The odd ones do not fit an
  // i64, so the column has to be u64.
  static uint64_t big_of(uint32_t d) { return d % 2 == 0 ? d : kTop + d; }
  // Runs from 0.5 to 6.5 and is never whole, so an integer bound always falls between two values.
  static double x_of(uint32_t d) { return (d % 7) + 0.5; }
  static std::string s_of(uint32_t d) { return std::string(1, static_cast<char>('a' + d % 6)); }
  static DateTime date_of(uint32_t d) {
    return DateTime::from_timestamp_nanos(int64_t{d % 5} * 1'000'000'000);
  }

  Segment seg_ = [] {
    schema::SchemaBuilder b;
    b.add_field(fast_json("j"));
    std::vector<CompactDoc> docs(kDocs);
    for (uint32_t d = 0; d < kDocs; ++d) {
      OwnedValue::Object obj;
      obj.emplace_back("n", OwnedValue(n_of(d)));
      obj.emplace_back("big", OwnedValue(big_of(d)));
      obj.emplace_back("x", OwnedValue(x_of(d)));
      obj.emplace_back("s", OwnedValue(s_of(d)));
      obj.emplace_back("d", OwnedValue(date_of(d)));
      obj.emplace_back("flag", OwnedValue(d % 2 == 0));
      obj.emplace_back("a.b", OwnedValue(int64_t{d % 3}));
      push(docs[d], 0, OwnedValue(std::move(obj)));
    }
    return write_segment(std::move(b).build(), std::move(docs));
  }();
  const index::SegmentReader& reader() const { return *seg_.reader; }

  template <typename V>
  static Term json(std::string_view path, V value) {
    Term t = Term::from_field_json_path(kJ, path, false);
    // The type code follows from the C++ type of `value`, which is why the cases spell out
    // int64_t{1} or uint64_t{9}.
    t.append_type_and_fast_value(value);
    return t;
  }
  static Term json_str(std::string_view path, std::string_view value) {
    Term t = Term::from_field_json_path(kJ, path, false);
    // Writes the type code of a string by hand, then its bytes; json_bound takes the value apart
    // in the same way.
    t.append_bytes("s");
    t.append_bytes(value);
    return t;
  }
  template <typename P>
  static std::vector<DocId> where(P p) {
    // Uses the same functions that filled the segment, so the expected lists follow any change to
    // the data.
    std::vector<DocId> out;
    for (uint32_t d = 0; d < kDocs; ++d) {
      if (p(d)) out.push_back(d);
    }
    return out;
  }
};

TEST_F(FastFieldRangeJsonTest, NumberBoundsConvertToTheColumnType) {
  auto column_type = [&](const char* path) {
    constexpr std::array<columnar::ColumnType, 3> numbers = {
        columnar::ColumnType::kF64, columnar::ColumnType::kI64, columnar::ColumnType::kU64};
    return reader().fast_fields().u64_lenient_for_type(numbers, path).value()->second;
  };
  // The conversions under test depend on these three column types. If the writer chose others, the
  // cases below would exercise different branches, so the test stops here.
  ASSERT_EQ(column_type("j.n"), columnar::ColumnType::kI64);
  ASSERT_EQ(column_type("j.big"), columnar::ColumnType::kU64);
  ASSERT_EQ(column_type("j.x"), columnar::ColumnType::kF64);

  const auto inc = [](Term t) { return TermBound::included(std::move(t)); };
  const auto exc = [](Term t) { return TermBound::excluded(std::move(t)); };
  const TermBound open = TermBound::unbounded();
  struct Case {
    const char* what;
    Range range;
    std::vector<DocId> docs;
  };
  // On the i64 column n, 2.5 and 7.5 become 3 and 7, whether included or excluded. A lower bound
  // of 2^63 is above every i64 and matches nothing, while -2^64 is below them all and is dropped.
  // On the u64 column big, 10.5 becomes 11, and -1 as an upper bound leaves nothing.
  const Case cases[] = {
      {"f64 2.5..7.5 on i64", {inc(json("n", 2.5)), inc(json("n", 7.5))}, where([](uint32_t d) {
         return n_of(d) >= 3 && n_of(d) <= 7;
       })},
      {"excluded fractional bounds are included inwards",
       {exc(json("n", 2.5)), exc(json("n", 7.5))},
       where([](uint32_t d) { return n_of(d) >= 3 && n_of(d) <= 7; })},
      {"excluded integral f64 keeps its kind",
       {exc(json("n", 3.0)), exc(json("n", 7.0))},
       where([](uint32_t d) { return n_of(d) > 3 && n_of(d) < 7; })},
      {"i64 1 to f64 2.5 on i64",
       {inc(json("n", int64_t{1})), inc(json("n", 2.5))},
       where([](uint32_t d) { return n_of(d) == 1 || n_of(d) == 2; })},
      {"f64 2^63 lower on i64", {inc(json("n", 0x1p63)), open}, {}},
      {"f64 below the i64 range as lower",
       {inc(json("n", -0x1p64)), inc(json("n", int64_t{0}))},
       where([](uint32_t d) { return n_of(d) == 0; })},
      {"u64 above the i64 range as upper",
       {inc(json("n", uint64_t{9})), inc(json("n", kU64Max))},
       where([](uint32_t d) { return n_of(d) >= 9; })},
      {"u64 above the i64 range as lower", {inc(json("n", kU64Max)), open}, {}},
      {"i64 -1 upper on u64", {open, inc(json("big", int64_t{-1}))}, {}},
      {"negative i64 lower on u64",
       {inc(json("big", int64_t{-7})), inc(json("big", uint64_t{4}))},
       where([](uint32_t d) { return big_of(d) <= 4; })},
      {"f64 lower on u64 above 2^63", {inc(json("big", 0x1p63)), open}, where([](uint32_t d) {
         // 2^63 is itself a u64, so the bound stays as it is and keeps the 22 odd documents, whose
         // values start at 2^63 + 1.
         return big_of(d) >= kTop;
       })},
      {"f64 upper beyond u64 is unbounded",
       {inc(json("big", 10.5)), inc(json("big", 0x1p70))},
       where([](uint32_t d) { return big_of(d) >= 11; })},
      {"u64 bounds on f64",
       {inc(json("x", uint64_t{2})), inc(json("x", uint64_t{5}))},
       where([](uint32_t d) { return x_of(d) >= 2 && x_of(d) <= 5; })},
      {"i64 bounds on f64",
       {exc(json("x", int64_t{-1})), exc(json("x", int64_t{1}))},
       where([](uint32_t d) { return x_of(d) < 1; })},
      {"f64 NaN on an integer column", {inc(json("n", std::nan(""))), open}, {}},
      {"strings", {inc(json_str("s", "b")), exc(json_str("s", "d"))}, where([](uint32_t d) {
         // The next case uses strings that are not in the dictionary: "bb" falls between b and c,
         // and "zz" lies after f.
         return s_of(d) == "b" || s_of(d) == "c";
       })},
      {"strings outside the dictionary",
       {exc(json_str("s", "bb")), inc(json_str("s", "zz"))},
       where([](uint32_t d) { return s_of(d) >= "c"; })},
      {"dates", {inc(json("d", date_of(1))), exc(json("d", date_of(3)))}, where([](uint32_t d) {
         // The case after this one puts a date bound on a path that holds only integers. It must
         // come out empty, not as an error and not as a comparison of codes.
         return d % 5 == 1 || d % 5 == 2;
       })},
      {"a date range reads only a date column", {inc(json("n", date_of(0))), open}, {}},
      {"a key holding a dot", {inc(json("a\\.b", int64_t{1})), open}, where([](uint32_t d) {
         // At run time the path is `a\.b`, where the backslash keeps the dot inside the key.
         // column_name has to escape that dot again to find the column.
         return d % 3 >= 1;
       })},
      {"a path without a column", {inc(json("nothing", int64_t{1})), open}, {}},
  };
  for (const Case& c : cases) {
    FastFieldRangeWeight w(kJ, c.range);
    EXPECT_EQ(walk(w, reader()), c.docs) << c.what;
  }
  // Through RangeQuery, which takes the column weight for a fast JSON field.
  RangeQuery q({inc(json("n", 2.5)), inc(json("n", 7.5))});
  auto w = q.weight(EnableScoring::disabled_from_schema(seg_.index.schema())).value();
  ASSERT_NE(dynamic_cast<const FastFieldRangeWeight*>(w.get()), nullptr);
  // Five values of n with four documents each, so 20 in all.
  EXPECT_EQ(w->count(reader()).value(),
            where([](uint32_t d) { return n_of(d) >= 3 && n_of(d) <= 7; }).size());
}

TEST_F(FastFieldRangeJsonTest, RefusedBounds) {
  const TermBound open = TermBound::unbounded();
  auto error = [&](TermBound lo, TermBound hi) {
    return error_of(FastFieldRangeWeight(kJ, {std::move(lo), std::move(hi)}), reader());
  };
  // The type is refused before any column is looked up, so it makes no difference that `flag`
  // exists in every document.
  EXPECT_EQ(error(TermBound::included(json("flag", true)), open),
            "An invalid argument was passed: 'unsupported value bytes type in json term "
            "value_bytes Json'");
  // The common start of the messages below; each expectation adds the two types, lower bound
  // first.
  const std::string mixed =
      "An invalid argument was passed: 'The bounds of a range on a JSON field must be of one "
      "kind (numbers, dates or strings), but got ";
  // The lower bound is the reference, so the range counts as one over dates and the integer upper
  // bound does not fit.
  EXPECT_EQ(
      error(TermBound::included(json("d", date_of(1))), TermBound::included(json("d", int64_t{5}))),
      mixed + "Date and I64'");
  EXPECT_EQ(
      error(TermBound::included(json("n", int64_t{1})), TermBound::included(json_str("n", "x"))),
      mixed + "I64 and Str'");
  // A bool in the upper bound alone is reported as a mix of kinds, because the reference type,
  // i64, is a supported one.
  EXPECT_EQ(error(TermBound::included(json("n", int64_t{1})), TermBound::included(json("n", true))),
            mixed + "I64 and Bool'");
}

}  // namespace
}  // namespace brennox::query
