/*
 * Runs the phrase scorer and its two-list position procedures over small corpora written in
 * memory, and compares the results with hand-worked tables and with a brute-force scan of the
 * tokens. A phrase is a list of offset and term pairs; make_scorer opens the postings of each term
 * and moves them into a scorer, and matches walks that scorer to its end. The walk is made with
 * and without BM25, since the phrase count is compared for a scoring walk and just the documents
 * for the other.
 */
#include "text_engine/core/query/phrase_scorer.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/query/position_corpus_test_util.h"

namespace brennox::query {
namespace {

using testing::PositionCorpus;
using testing::tokens;

struct Phrase {
  std::vector<std::pair<uint64_t, std::string>> terms;
  uint32_t slop = 0;
};

// The same weight goes into the scorer and into the expected score, so the score checks depend on
// the phrase count and field norm handed to it, not on particular BM25 values.
Bm25Weight some_weight() { return Bm25Weight::for_one_term(1, 10, 1.0f); }

// The scorer of the phrase, or none when a term is missing.
std::optional<PhraseScorer> make_scorer(const PositionCorpus& corpus, const Phrase& phrase,
                                        bool scoring, uint64_t extra_offset = 0) {
  std::vector<PhraseScorer::Pair> pairs;
  for (const auto& [offset, term] : phrase.terms) {
    auto p = corpus.postings(term);
    // A term that no document holds ends the build here, so the scorer is created with postings
    // for each of the phrase's terms.
    if (!p) return std::nullopt;
    pairs.emplace_back(offset, std::move(*p));
  }
  std::optional<Bm25Weight> bm25;
  if (scoring) bm25 = some_weight();
  // The constant 1 given to the field norm reader must agree with the 1 passed to
  // some_weight().score() in matches().
  return PhraseScorer::new_with_offset(std::move(pairs), bm25,
                                       fieldnorm::FieldNormReader::constant(corpus.num_docs(), 1),
                                       phrase.slop, extra_offset);
}

// (doc, phrase count) of every match.
std::vector<std::pair<DocId, uint32_t>> matches(const PositionCorpus& corpus, const Phrase& phrase,
                                                bool scoring) {
  std::vector<std::pair<DocId, uint32_t>> out;
  auto s = make_scorer(corpus, phrase, scoring);
  if (!s) return out;
  // A new scorer already stands on its first match, so doc() is read before the first advance().
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
    // Without scoring a 0 is recorded in place of the count, so such results can be compared by
    // document alone.
    out.emplace_back(d, scoring ? s->phrase_count() : 0);
    EXPECT_EQ(s->score(), scoring ? some_weight().score(1, s->phrase_count()) : 1.0f);
  }
  // Damaged postings end a walk early and would look like fewer matches, so this is asked once the
  // walk is over.
  EXPECT_FALSE(s->corrupted());
  return out;
}

Phrase phrase_of(const std::string& words, uint32_t slop) {
  Phrase p;
  p.slop = slop;
  uint64_t o = 0;
  // Offsets run from 0 without gaps: "a b c" gives a at 0, b at 1 and c at 2.
  for (auto& w : tokens(words)) p.terms.emplace_back(o++, w);
  return p;
}

TEST(PhraseScorerTest, MatchesOfOneDocument) {
  struct Case {
    std::string doc;
    std::string phrase;
    uint32_t slop;
    uint32_t count;  // 0: no match
  };
  // Distances are taken between shifted positions and add up along the phrase. In "a x b y c" with
  // T = 2, a comes out at 2, b at 3 and c at 4: each step costs 1, but the total of 2 exceeds a
  // slop of 1 and fits a slop of 2.
  const Case cases[] = {
      {"x x x a b", "a b", 0, 1},       {"x x x b a", "a b", 0, 0},
      {"x x x b a", "a b", 1, 0},       {"x x x b a", "a b", 2, 1},  // shifted positions 5 and 3
      {"a x b", "a b", 0, 0},           {"a x b", "a b", 1, 1},
      {"a x b c", "a b c", 1, 1},       {"a x b y c", "a b c", 1, 0},  // carried distance 2
      {"a x b y c", "a b c", 2, 1},     {"a b x a b", "a b", 0, 2},
      {"a b c x a b c", "a b c", 0, 2}, {"a b c x a b", "a b c", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " / " + c.phrase + " ~" + std::to_string(c.slop));
    // A second document holding the terms apart keeps them in the same number of documents.
    PositionCorpus corpus({tokens(c.doc), tokens("c q b q a q y")});
    Phrase p = phrase_of(c.phrase, c.slop);
    auto scored = matches(corpus, p, true);
    auto unscored = matches(corpus, p, false);
    if (c.count == 0) {
      EXPECT_TRUE(scored.empty());
      EXPECT_TRUE(unscored.empty());
    } else {
      // The second document must stay out of the result: for "a b" its a at 4 and b at 2 shift to
      // 5 and 2, a distance of 3, while the largest slop in the table is 2.
      ASSERT_EQ(scored.size(), 1u);
      EXPECT_EQ(scored[0], std::make_pair(DocId{0}, c.count));
      ASSERT_EQ(unscored.size(), 1u);
      EXPECT_EQ(unscored[0].first, 0u);
    }
  }
}

TEST(PhraseScorerTest, CarriedSlopsAboveOneByte) {
  // a at 0, b at 291 (carried distance 290), c 5 or 20 positions after b's shifted place.
  auto doc = [](uint32_t c_at) {
    // c_at must be above 291, because index 291 is written whatever the length; each token's index
    // is its position.
    std::vector<std::string> t(c_at + 1, "z");
    t[0] = "a";
    t[291] = "b";
    t[c_at] = "c";
    return t;
  };
  // With T = 2 the totals are 290 + 5 = 295, within the slop of 300, and 290 + 20 = 310, beyond
  // it. A carried slop cut to eight bits would turn 290 into 34 and let the second document match
  // at 54.
  PositionCorpus corpus({doc(297), doc(312)});
  Phrase p = phrase_of("a b c", 300);
  for (bool scoring : {true, false}) {
    auto m = matches(corpus, p, scoring);
    ASSERT_EQ(m.size(), 1u) << scoring;
    EXPECT_EQ(m[0].first, 0u);
  }
}

TEST(PhraseScorerTest, SlopProcedures) {
  // A match consumes every left position up to the right one.
  EXPECT_EQ(intersection_count_with_slop({5, 6}, {6, 7}, 1), 1u);
  EXPECT_TRUE(intersection_exists_with_slop({5, 6}, {6, 7}, 1));
  // Both left values are 4 away from 5, one on each side, so neither fits a slop of 3.
  EXPECT_FALSE(intersection_exists_with_slop({1, 9}, {5}, 3));

  std::vector<uint32_t> left{10, 11}, slops, buf_p, buf_s;
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {12}, 2, true, buf_p, buf_s), 1u);
  // The recorded list is neither ascending nor free of duplicates: 10 is 2 away from 12, 11 is 1
  // away, and 11 comes out twice.
  EXPECT_EQ(left, (std::vector<uint32_t>{10, 11, 12, 11}));
  EXPECT_EQ(slops, (std::vector<uint32_t>{2, 1, 1, 1}));
  EXPECT_TRUE(buf_p.empty());
  EXPECT_TRUE(buf_s.empty());

  // Count mode leaves the lists alone; an empty side empties left in emit mode.
  left = {10, 11};
  // The emit call left its carried slops here; kept, they would count as slop already used by 10
  // and 11.
  slops.clear();
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {12}, 2, false, buf_p, buf_s), 1u);
  EXPECT_EQ(left, (std::vector<uint32_t>{10, 11}));
  slops = {0, 0};
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {}, 2, true, buf_p, buf_s), 0u);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(slops.empty());

  std::vector<uint32_t> a{1, 3, 5, 7};
  intersection(a, {3, 4, 7, 9});
  EXPECT_EQ(a, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(intersection_count({1, 3, 5}, {3, 5, 6}), 2u);
  EXPECT_FALSE(intersection_exists({1, 3}, {2, 4}));
}

TEST(PhraseScorerTest, ExactPhrasesAgreeWithAPositionScan) {
  // A fixed seed gives the same documents and phrases on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<std::string>> docs(5000);
  for (auto& d : docs) {
    size_t len = 1 + rng() % 40;
    for (size_t i = 0; i < len; ++i) d.push_back("w" + std::to_string(rng() % 50));
  }
  PositionCorpus corpus(docs);
  for (int q = 0; q < 60; ++q) {
    size_t n = 2 + q % 3;
    Phrase p;
    // Phrases taken from the documents, so that most have matches.
    const auto& src = docs[rng() % docs.size()];
    // In a longer document start + n stays below its size, so the whole phrase comes from it. A
    // shorter one starts at 0 and is filled up with made-up words.
    size_t start = src.size() > n ? rng() % (src.size() - n) : 0;
    for (size_t i = 0; i < n; ++i) {
      p.terms.emplace_back(i, i + start < src.size() ? src[i + start] : "w" + std::to_string(i));
    }
    std::vector<std::pair<DocId, uint32_t>> expected;
    for (uint32_t d = 0; d < docs.size(); ++d) {
      uint32_t count = 0;
      // Adding n to s, rather than subtracting it from the unsigned size, keeps a document shorter
      // than the phrase from wrapping around. Overlapping occurrences count separately, as they do
      // in the scorer.
      for (size_t s = 0; s + n <= docs[d].size(); ++s) {
        bool all = true;
        for (size_t i = 0; i < n && all; ++i) all = docs[d][s + i] == p.terms[i].second;
        count += all;
      }
      if (count > 0) expected.emplace_back(d, count);
    }
    SCOPED_TRACE(q);
    EXPECT_EQ(matches(corpus, p, true), expected);
    // Seeking lands on the first match at or after the target.
    auto s = make_scorer(corpus, p, false);
    ASSERT_TRUE(s);
    size_t e = 0;
    for (DocId target = 0; s->doc() != TERMINATED; target += 1 + rng() % 300) {
      // Targets behind the current document are passed over, so the scorer is asked to seek at or
      // ahead of where it stands. Targets grow, so e can move forward through the expected list
      // without restarting.
      if (target < s->doc()) continue;
      DocId got = s->seek(target);
      while (e < expected.size() && expected[e].first < target) ++e;
      ASSERT_EQ(got, e < expected.size() ? expected[e].first : TERMINATED);
    }
  }
}

TEST(PhraseScorerTest, ExtraOffsetShiftsThePositions) {
  PositionCorpus corpus({tokens("a b c")});
  // With an extra offset of 0, T would be 1 and the common position 1 instead of 2.
  auto s = make_scorer(corpus, phrase_of("a b", 0), false, 1);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->doc(), 0u);
  // a at 0 and b at 1 both come out at 0 + 1 + 1.
  EXPECT_EQ(s->get_intersection(), (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace brennox::query
