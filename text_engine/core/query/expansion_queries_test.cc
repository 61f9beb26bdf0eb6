// Phrase, phrase prefix, range, fuzzy and term set queries over real segments.
#include "text_engine/core/query/expansion_queries.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/query/automaton_weight.h"
#include "text_engine/core/query/fast_field_range_weight.h"
#include "text_engine/core/query/phrase_prefix_query.h"
#include "text_engine/core/query/phrase_query.h"

namespace brennox::query {
namespace {

using index::testing::FixtureDoc;
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;
using StrBound = common::Bound<Term>;

// These numbers must follow the order in which test_schema() adds its fields, since a field's
// number is its place in that order.
constexpr Field kId(0);      // raw, Basic
constexpr Field kBody(1);    // positions
constexpr Field kFreqs(2);   // frequencies, no positions
constexpr Field kStored(3);  // not indexed
constexpr Field kJson(4);    // JSON, indexed, no column
constexpr Field kNum(5);     // u64 with a column
constexpr Field kFast(6);    // text with a column

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  // Without a record option the indexing stays unset, which is what makes the "stored" field fail
  // as not indexed.
  auto text = [](std::optional<IndexRecordOption> record, bool fast = false) {
    schema::TextOptions o;
    if (record) o.indexing = schema::TextFieldIndexing{*record, true, schema::TokenizerName()};
    o.fast = schema::FastFieldTextOptions::is_enabled_flag(fast);
    return schema::FieldType::str(o);
  };
  b.add_field(schema::FieldEntry("id", text(IndexRecordOption::kBasic)));
  b.add_field(schema::FieldEntry("body", text(IndexRecordOption::kWithFreqsAndPositions)));
  b.add_field(schema::FieldEntry("freqs", text(IndexRecordOption::kWithFreqs)));
  b.add_field(schema::FieldEntry("stored", text(std::nullopt)));
  schema::JsonObjectOptions json;
  // Indexed but not fast, so a range over this field reaches the JSON error and not the column
  // weight.
  json.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true,
                                            schema::TokenizerName()};
  b.add_field(schema::FieldEntry("json", schema::FieldType::json_object(json)));
  schema::NumericOptions num;
  num.indexed = true;
  num.fast = true;
  b.add_field(schema::FieldEntry("num", schema::FieldType::u64(num)));
  b.add_field(schema::FieldEntry("fast", text(IndexRecordOption::kBasic, true)));
  return std::move(b).build();
}

// The type is set to string whatever the field is, so a string term can also be made for the JSON
// field.
Term term(Field f, std::string_view word) {
  return Term::with_bytes_and_field_and_payload(schema::Type::kStr, f, word);
}

// Offsets count the words from zero: "the big c" gives (0, the), (1, big), (2, c).
std::vector<std::pair<uint64_t, Term>> pairs(Field f, const std::string& words) {
  std::vector<std::pair<uint64_t, Term>> out;
  uint64_t o = 0;
  for (const std::string& w : index::testing::words(words)) out.emplace_back(o++, term(f, w));
  return out;
}

// Builds real segments in a RAM index and runs queries over them. The index lives in the fixture,
// so it outlasts the searchers a test makes from it.
class ExpansionQueriesTest : public ::testing::Test {
 protected:
  index::Index index_ = index::testing::ram_index(test_schema());

  // Segments of (id, body) documents; `alive` for the first segment.
  core::Searcher searcher(const std::vector<std::vector<std::pair<std::string, std::string>>>& segs,
                          std::optional<std::vector<bool>> alive = std::nullopt) {
    std::vector<index::SegmentReader> readers;
    for (size_t s = 0; s < segs.size(); ++s) {
      std::vector<FixtureDoc> docs;
      for (const auto& [id, body] : segs[s]) {
        FixtureDoc d;
        // An empty string leaves the field out of the document, so a test can fill only the field
        // it needs.
        if (!id.empty()) d.fields.emplace_back(kId, index::testing::words(id));
        if (!body.empty()) d.fields.emplace_back(kBody, index::testing::words(body));
        docs.push_back(std::move(d));
      }
      index::testing::SegmentOptions options;
      // Only the first segment can have deleted documents; a test that passes no bitmap gets none.
      if (s == 0) options.alive = alive;
      // The order of the readers is the order of the input, so the segment number in a hit is the
      // index into `segs`.
      readers.push_back(index::testing::open_reader(
          index_, index::testing::write_segment(index_, docs, options)));
    }
    return index::testing::searcher_of(index_, std::move(readers));
  }

  // (segment, doc, score) of every match, deleted documents included.
  static std::vector<std::tuple<size_t, DocId, float>> hits(const core::Searcher& s, const Query& q,
                                                            bool scoring = true) {
    // One weight is made for the whole searcher and then run over each segment, as a search would
    // do. A query whose weight() fails does not belong here; error_of() is for those.
    auto w = q.weight(scoring ? EnableScoring::enabled_from_searcher(s)
                              : EnableScoring::disabled_from_searcher(s))
                 .value();
    std::vector<std::tuple<size_t, DocId, float>> out;
    for (size_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      EXPECT_TRUE(w->for_each(s.segment_readers()[ord], [&](DocId d, float score) {
                     out.emplace_back(ord, d, score);
                   }).has_value());
    }
    return out;
  }
  // Runs without scoring and keeps the order of segments and of the documents within them, so the
  // tests compare order as well as content.
  static std::vector<std::pair<size_t, DocId>> docs(const core::Searcher& s, const Query& q) {
    std::vector<std::pair<size_t, DocId>> out;
    for (auto& [ord, d, score] : hits(s, q, false)) out.emplace_back(ord, d);
    return out;
  }
  using Docs = std::vector<std::pair<size_t, DocId>>;
};

// A weight that was built against expectation shows up as "no error" in the comparison, where
// calling error() on a success would not be valid.
std::string error_of(const Result<std::unique_ptr<Weight>>& r) {
  return r.has_value() ? "no error" : r.error().display();
}

// The first segment holds the phrase twice, reversed, with a gap and once in a deleted document.
// The second has its own match, so both the segment number and the local document number are
// tested.
TEST_F(ExpansionQueriesTest, PhraseQueryOverSegments) {
  auto s = searcher(
      {{{"", "a b c a b"}, {"", "b a"}, {"", "a x b"}, {"", "a b"}}, {{"", "a b"}, {"", "c"}}},
      std::vector<bool>{true, true, true, false});
  auto exact = PhraseQuery::new_phrase({term(kBody, "a"), term(kBody, "b")});
  // Document 1 has both words in the wrong order and document 2 has a word between them, so
  // neither matches without slop.
  EXPECT_EQ(docs(s, exact), (Docs{{0, 0}, {0, 3}, {1, 0}}));
  EXPECT_EQ(exact.count(s).value(), 2u);  // the deleted document is not counted
  // A slop of 1 lets "b" stand one position late, which adds "a x b". The reversed "b a" still
  // needs more than that.
  auto sloppy = PhraseQuery::new_with_offset_and_slop(pairs(kBody, "a b"), 1);
  EXPECT_EQ(docs(s, sloppy), (Docs{{0, 0}, {0, 2}, {0, 3}, {1, 0}}));
  EXPECT_EQ(sloppy.fmt().substr(0, 40), "PhraseQuery { field: Field(1), phrase_te");

  // The doubled phrase scores with term frequency 2 and explains so.
  auto scored = hits(s, exact);
  ASSERT_EQ(scored.size(), 3u);
  auto w = exact.weight(EnableScoring::enabled_from_searcher(s)).value();
  auto e = w->explain(s.segment_readers()[0], 0).value();
  EXPECT_EQ(e.description(), "Phrase Scorer");
  EXPECT_EQ(e.value(), std::get<2>(scored[0]));
  ASSERT_TRUE(e.details());
  std::vector<Term> ab{term(kBody, "a"), term(kBody, "b")};
  auto bm25 = Bm25Weight::for_terms(s, std::span<const Term>(ab)).value();
  EXPECT_EQ(std::get<2>(scored[0]), bm25.score(5, 2));  // 5 tokens, the phrase twice
  // This is document 3: two tokens, the phrase once. It is deleted, but for_each() still scores
  // it.
  EXPECT_EQ(std::get<2>(scored[1]), bm25.score(2, 1));
  // Document 1 holds both terms but not the phrase, so explaining it must fail and not return a
  // zero.
  EXPECT_EQ(w->explain(s.segment_readers()[0], 1).error().display(),
            "An invalid argument was passed: 'Document #(1) does not match'");
  // Scoring off: the same documents, each 1.0.
  for (auto& [ord, d, score] : hits(s, exact, false)) EXPECT_EQ(score, 1.0f);

  // A term missing from the second segment: that segment gives nothing, the first its match.
  auto with_x = PhraseQuery::new_phrase({term(kBody, "a"), term(kBody, "x")});
  EXPECT_EQ(docs(s, with_x), (Docs{{0, 2}}));
  // The second segment has both "b" and "c", but in different documents, so its postings exist and
  // still give no match.
  auto ab_c = PhraseQuery::new_phrase({term(kBody, "b"), term(kBody, "c")});
  EXPECT_EQ(docs(s, ab_c), (Docs{{0, 0}}));

  // Building the query succeeds; the lack of positions is found only when weight() looks at the
  // schema.
  auto no_positions = PhraseQuery::new_phrase({term(kFreqs, "a"), term(kFreqs, "b")});
  EXPECT_EQ(error_of(no_positions.weight(EnableScoring::disabled_from_searcher(s))),
            "Schema error: 'Applied phrase query on field \"freqs\", which does not have "
            "positions indexed'");
  // Pairs are sorted by offset, stably.
  auto sorted = PhraseQuery::new_with_offset_and_slop(
      {{2, term(kBody, "c")}, {0, term(kBody, "z")}, {0, term(kBody, "a")}}, 0);
  // The input order is c, z, a. Sorting by offset puts the two terms at offset 0 first, and z
  // stays ahead of a because it was given first.
  ASSERT_EQ(sorted.phrase_terms().size(), 3u);
  EXPECT_EQ(sorted.phrase_terms()[0].second, term(kBody, "z"));
  EXPECT_EQ(sorted.phrase_terms()[1].second, term(kBody, "a"));
  EXPECT_EQ(sorted.phrase_terms()[2].first, 2u);
  // A phrase needs at least two terms, and all of them from one field. Both rules are asserted
  // when the query is made, so no weight is involved.
  EXPECT_THROW(PhraseQuery::new_phrase({term(kBody, "a")}), kovadb::AssertionFailure);
  EXPECT_THROW(PhraseQuery::new_phrase({term(kBody, "a"), term(kFreqs, "b")}),
               kovadb::AssertionFailure);

  std::vector<std::pair<const Term*, bool>> seen;
  // The flag reports that a phrase query needs positions, unlike a term set, which passes false.
  sloppy.query_terms([&](const Term& t, bool positions) { seen.emplace_back(&t, positions); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].second);
}

// The last term of the query is taken as a prefix and the ones before it as an exact phrase. "cat
// big" is there to show that the prefix has to follow the phrase.
TEST_F(ExpansionQueriesTest, PhrasePrefixQueryOverSegments) {
  auto s = searcher({{{"", "big cat"}, {"", "big car"}, {"", "big dog"}, {"", "cat big"}},
                     {{"", "the big cab"}}});
  auto q = PhrasePrefixQuery::new_with_offset(pairs(kBody, "big ca"));
  // "big ca" is completed by cat, car and cab, the last one in the other segment. "big dog" has
  // the wrong second word.
  EXPECT_EQ(docs(s, q), (Docs{{0, 0}, {0, 1}, {1, 0}}));
  for (auto& [ord, d, score] : hits(s, q)) EXPECT_EQ(score, 1.0f);  // a single phrase term
  EXPECT_EQ(q.count(s).value(), 3u);
  auto w = q.weight(EnableScoring::disabled_from_searcher(s)).value();
  EXPECT_EQ(w->explain(s.segment_readers()[0], 0).value().description(), "Phrase Prefix Scorer");

  // Two phrase terms and the prefix.
  auto three = PhrasePrefixQuery::new_with_offset(pairs(kBody, "the big c"));
  EXPECT_EQ(docs(s, three), (Docs{{1, 0}}));
  // With two terms before the prefix the phrase is really scored, so the result differs from the
  // constant 1.0 seen above.
  EXPECT_TRUE(hits(s, three).size() == 1 && std::get<2>(hits(s, three)[0]) != 1.0f);

  // Only a prefix: a term range of at most 50 terms, no positions needed.
  auto only = PhrasePrefixQuery::new_with_offset({{0, term(kFreqs, "ca")}});
  // The weight's class is checked because a lone prefix is meant to become a plain range over
  // terms.
  EXPECT_NE(dynamic_cast<const InvertedIndexRangeWeight*>(
                only.weight(EnableScoring::disabled_from_searcher(s)).value().get()),
            nullptr);
  auto body_only = PhrasePrefixQuery::new_with_offset({{0, term(kBody, "ca")}});
  // Document 3, "cat big", matches now, since without a phrase the place of the word does not
  // matter.
  EXPECT_EQ(docs(s, body_only), (Docs{{0, 0}, {0, 1}, {0, 3}, {1, 0}}));
  auto range = body_only.weight(EnableScoring::disabled_from_searcher(s)).value();
  const auto* rw = dynamic_cast<const InvertedIndexRangeWeight*>(range.get());
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->term_limit(), std::optional<uint64_t>(50));
  // The upper bound is the prefix with its last byte raised by one. Being excluded, it lets in
  // every term that starts with "ca" and nothing beyond.
  EXPECT_EQ(rw->bounds().upper_bound, common::Bound<std::string>::excluded("cb"));

  // Once a phrase term precedes the prefix, positions are needed again, so the field with
  // frequencies only is refused.
  auto bad = PhrasePrefixQuery::new_with_offset(pairs(kFreqs, "big ca"));
  EXPECT_NE(error_of(bad.weight(EnableScoring::disabled_from_searcher(s))).find("positions"),
            std::string::npos);
}

// Compares random ranges with a direct scan over the same ids, then checks the scores, the texts,
// the errors and the choice of weight.
TEST_F(ExpansionQueriesTest, RangeQueryOverTheInvertedIndex) {
  // The fixed seed makes each run use the same ids and bounds, so a failing round can be repeated.
  std::mt19937 rng(4);
  const std::string letters = "abcdef";
  std::vector<std::pair<std::string, std::string>> seg0, seg1;
  std::vector<std::vector<std::string>> ids;  // per global doc
  for (int d = 0; d < 300; ++d) {
    // Ids have one to three letters from a to f, so many of them repeat or are prefixes of others,
    // which is where bounds are easily got wrong.
    std::string id(1 + rng() % 3, 'a');
    for (char& c : id) c = letters[rng() % letters.size()];
    (d < 200 ? seg0 : seg1).emplace_back(id, "");
    ids.push_back({id});
  }
  auto s = searcher({seg0, seg1});
  // The expected result, found by comparing each id with both bounds as strings. An unbounded side
  // excludes nothing.
  auto brute = [&](const common::BoundsRange<Term>& r) {
    auto inside = [&](const std::string& v) {
      auto val = [](const Term& t) { return std::string(t.serialized_value_bytes()); };
      const auto& lo = r.lower_bound;
      const auto& hi = r.upper_bound;
      if (lo.kind == StrBound::Kind::kIncluded && v < val(lo.value)) return false;
      if (lo.kind == StrBound::Kind::kExcluded && v <= val(lo.value)) return false;
      if (hi.kind == StrBound::Kind::kIncluded && v > val(hi.value)) return false;
      if (hi.kind == StrBound::Kind::kExcluded && v >= val(hi.value)) return false;
      return true;
    };
    Docs out;
    for (size_t d = 0; d < ids.size(); ++d) {
      // The first 200 documents are in segment 0 and the rest in segment 1: document 250 becomes
      // segment 1, document 50.
      if (inside(ids[d][0])) out.emplace_back(d < 200 ? 0 : 1, d < 200 ? d : d - 200);
    }
    return out;
  };
  // The upper bound is the whole term "d", not a prefix, so "d" is inside while "da" is already
  // beyond it.
  RangeQuery b_to_d({StrBound::included(term(kId, "b")), StrBound::included(term(kId, "d"))});
  EXPECT_EQ(docs(s, b_to_d), brute(b_to_d.bounds()));
  // Guards against a comparison that passes because both sides are empty.
  EXPECT_FALSE(docs(s, b_to_d).empty());
  for (int round = 0; round < 40; ++round) {
    // Bounds have zero to two letters, so the empty string occurs too, and each kind of bound is
    // drawn with about equal chance.
    auto bound = [&]() {
      std::string v(rng() % 3, 'a');
      for (char& c : v) c = letters[rng() % letters.size()];
      int k = rng() % 3;
      return k == 0   ? StrBound::included(term(kId, v))
             : k == 1 ? StrBound::excluded(term(kId, v))
                      : StrBound::unbounded();
    };
    // The two bounds are drawn independently, so the lower one may lie above the upper one. Such a
    // range must give nothing, as the scan does.
    common::BoundsRange<Term> r{bound(), bound()};
    // A range without any bound is an error, which is tested separately below.
    if (r.lower_bound.is_unbounded() && r.upper_bound.is_unbounded()) continue;
    EXPECT_EQ(docs(s, RangeQuery(r)), brute(r));
  }
  for (auto& [ord, d, score] : hits(s, b_to_d)) EXPECT_EQ(score, 1.0f);

  auto w = b_to_d.weight(EnableScoring::disabled_from_searcher(s)).value();
  // Uses the first match, which exists because the result was checked above to be non-empty.
  auto [ord0, doc0] = docs(s, b_to_d)[0];
  auto e = w->explain(s.segment_readers()[ord0], doc0).value();
  EXPECT_EQ(e.description(), "RangeQuery");
  EXPECT_EQ(e.value(), 1.0f);

  RangeQuery lower_only({StrBound::included(term(kId, "b")), StrBound::unbounded()});
  EXPECT_EQ(lower_only.fmt(), "RangeQuery { bounds: BoundsRange { lower_bound: Included(" +
                                  *term(kId, "b").debug_string() + "), upper_bound: Unbounded } }");
  auto dis = EnableScoring::disabled_from_searcher(s);
  EXPECT_EQ(error_of(RangeQuery({StrBound::unbounded(), StrBound::unbounded()}).weight(dis)),
            "An invalid argument was passed: 'At least one bound must be set'");
  // The JSON error depends on the field's kind in the schema, so a plain string term is enough to
  // reach it.
  EXPECT_EQ(
      error_of(
          RangeQuery({StrBound::included(term(kJson, "a")), StrBound::unbounded()}).weight(dis)),
      "An invalid argument was passed: 'RangeQuery on JSON is only supported for fast "
      "fields currently'");
  // Fields with a column take the column weight; these segments hold no column.
  for (const Term& t : {Term::from_field_u64(kNum, 3), term(kFast, "a")}) {
    // A number and a text are tried, because the choice of weight depends on the type of the bound
    // as well as on the field.
    RangeQuery fast({StrBound::included(t), StrBound::unbounded()});
    auto fw = fast.weight(dis).value();
    EXPECT_NE(dynamic_cast<const FastFieldRangeWeight*>(fw.get()), nullptr);
    EXPECT_TRUE(docs(s, fast).empty());
  }
}

TEST_F(ExpansionQueriesTest, FuzzyTermQuery) {
  // From "kitten", "mitten" is one edit away and "kitchen" two: t becomes c and h is added.
  // "sitting" and "knitting" are three away. The second segment has no documents at all.
  auto s =
      searcher({{{"", "kitten"}, {"", "sitting mitten"}, {"", "knitting"}, {"", "kitchen"}}, {}});
  FuzzyTermQuery q(term(kBody, "kitten"), 1, true);
  // Document 1 matches through its second word; one term within the distance is enough.
  EXPECT_EQ(docs(s, q), (Docs{{0, 0}, {0, 1}}));
  EXPECT_EQ(docs(s, FuzzyTermQuery(term(kBody, "kitten"), 2, true)),
            (Docs{{0, 0}, {0, 1}, {0, 3}}));
  // At distance 0 only the prefix flag lets "knit" find the longer "knitting".
  EXPECT_EQ(docs(s, FuzzyTermQuery::new_prefix(term(kBody, "knit"), 0, false)), (Docs{{0, 2}}));
  EXPECT_EQ(q.fmt(), "FuzzyTermQuery { term: " + *term(kBody, "kitten").debug_string() +
                         ", distance: 1, transposition_cost_one: true, prefix: false }");

  auto w = q.weight(EnableScoring::disabled_from_searcher(s)).value();
  const auto& seg = s.segment_readers()[0];
  auto e = w->explain(seg, 1).value();
  EXPECT_EQ(e.description(), "AutomatonScorer");
  EXPECT_EQ(e.value(), 1.0f);
  // "knitting" is too far from the term, so there is nothing to explain.
  EXPECT_EQ(w->explain(seg, 2).error().display(),
            "An invalid argument was passed: 'Document does not exist'");
  auto boosted = w->scorer(seg, 3.5f).value();
  // The score is constant, so the boost passed to scorer() is the score itself.
  EXPECT_EQ(boosted->score(), 3.5f);
  EXPECT_EQ(boosted->seek(4), TERMINATED);  // at the segment's size
  // A segment without documents must give a scorer that is already at its end, not an error.
  auto empty_segment = w->scorer(s.segment_readers()[1], 1.0f).value();
  EXPECT_EQ(empty_segment->doc(), TERMINATED);
  EXPECT_EQ(w->count(seg).value(), 2u);

  auto dis = EnableScoring::disabled_from_searcher(s);
  EXPECT_EQ(error_of(FuzzyTermQuery(term(kBody, "a"), 3, true).weight(dis)),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose "
            "a value less than 3'");
  // A u64 term is turned away by its type before an automaton is built.
  EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_field_u64(kNum, 1), 1, true).weight(dis)),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  // The term has a JSON path, but the type after the path is u64. The error names the type found.
  Term json_u64 = Term::from_field_json_path(kJson, "a", false);
  json_u64.append_type_and_fast_value(uint64_t{5});
  EXPECT_EQ(error_of(FuzzyTermQuery(json_u64, 1, true).weight(dis)),
            "An invalid argument was passed: 'The fuzzy term query requires a string path type "
            "for a json term. Found U64'");
  // The term is put together by hand: the path "a", then the type code "s" for a string, then the
  // text to match.
  Term json_str = Term::from_field_json_path(kJson, "a", false);
  json_str.append_bytes("s");
  json_str.append_bytes("kitten");
  auto jw = FuzzyTermQuery(json_str, 1, true).weight(dis).value();
  const auto* aw = dynamic_cast<const AutomatonWeight<DfaWrapper>*>(jw.get());
  ASSERT_NE(aw, nullptr);
  // The length is given because the expected prefix ends with a zero byte, which a plain literal
  // conversion would cut off.
  EXPECT_EQ(aw->json_path_prefix(), std::string("a\0", 2));
}

// Random sets over one or two fields are compared with a count over the known pattern of the
// documents.
TEST_F(ExpansionQueriesTest, TermSetQuery) {
  std::vector<std::pair<std::string, std::string>> seg0, seg1;
  // Ids repeat every 25 documents and words every 7. Document 45 holds "r20" and "w3" and is
  // document 5 of segment 1.
  for (int d = 0; d < 60; ++d) {
    (d < 40 ? seg0 : seg1).emplace_back("r" + std::to_string(d % 25), "w" + std::to_string(d % 7));
  }
  auto s = searcher({seg0, seg1});
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    std::vector<Term> terms;
    std::set<std::string> ids, words;
    // Zero to five ids are drawn up to "r29", but the documents stop at "r24", so some terms are
    // in no dictionary. With zero draws the set can be empty.
    for (size_t k = rng() % 6; k > 0; --k) {
      std::string id = "r" + std::to_string(rng() % 30);
      ids.insert(id);
      terms.push_back(term(kId, id));
      terms.push_back(term(kId, id));  // twice counts once
    }
    // Every third round adds a word of another field, so the query joins two clauses with "or".
    if (round % 3 == 0) {
      std::string w = "w" + std::to_string(rng() % 7);
      words.insert(w);
      terms.push_back(term(kBody, w));
    }
    Docs want;
    for (int d = 0; d < 60; ++d) {
      if (ids.count("r" + std::to_string(d % 25)) || words.count("w" + std::to_string(d % 7))) {
        want.emplace_back(d < 40 ? 0 : 1, d < 40 ? d : d - 40);
      }
    }
    TermSetQuery q(terms);
    // A document that matches by id and by word must be listed once, and in document order.
    EXPECT_EQ(docs(s, q), want);
    size_t visited = 0;
    q.query_terms([&](const Term&, bool positions) {
      EXPECT_FALSE(positions);
      ++visited;
    });
    // Although each id was pushed twice, only distinct terms are visited.
    EXPECT_EQ(visited, ids.size() + words.size());
  }
  EXPECT_EQ(docs(s, TermSetQuery({})), Docs{});
  // One field only, so the expected text does not depend on the order of the map.
  TermSetQuery one({term(kId, "r1")});
  EXPECT_EQ(one.fmt(),
            "TermSetQuery { terms_map: {Field(0): [" + *term(kId, "r1").debug_string() + "]} }");
  EXPECT_EQ(
      error_of(TermSetQuery({term(kStored, "x")}).weight(EnableScoring::disabled_from_searcher(s))),
      "Schema error: 'Field \"stored\" is not indexed.'");
}

}  // namespace
}  // namespace brennox::query
