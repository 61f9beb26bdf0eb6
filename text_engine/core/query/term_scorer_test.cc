// TermScorer, single-term pruning and block-max WAND over real postings written in memory,
// against exhaustive scoring.
#include "text_engine/core/query/term_scorer.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/query/block_wand.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/max_score_union.h"
#include "text_engine/core/query/term_corpus_test_util.h"

namespace brennox::query {
namespace {

using schema::IndexRecordOption;

using collector::ComparableDoc;
using collector::TopNComputer;
using postings::testing::TermSpec;
using testing::Corpus;
using testing::make_corpus;
using testing::same_hits;

using Hits = std::vector<ComparableDoc<uint32_t>>;

// The best k of every (doc, score) of a scorer, by a full sort.
template <typename S>
Hits exhaustive_top(S& s, size_t k) {
  Hits all;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) all.push_back({s.score(), d});
  std::sort(all.begin(), all.end(), collector::comes_before<uint32_t>);
  if (all.size() > k) all.resize(k);
  return all;
}

// A top-k collection driven by a pruning visit, as the collector drives it.
template <typename Visit>
Hits pruned_top(size_t k, Visit&& visit, size_t* offered = nullptr) {
  TopNComputer<uint32_t> top(k);
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  DocId last = 0;
  bool first = true;
  visit(kLowest, [&](DocId d, float score) {
    EXPECT_TRUE(first || d > last) << "offered out of order or twice";
    first = false;
    last = d;
    if (offered) ++*offered;
    top.push(score, d);
    return top.threshold().value_or(kLowest);
  });
  return std::move(top).into_sorted_vec();
}

TEST(TermScorer, ScoresEveryPostingWithItsNormAndFrequency) {
  Corpus c = make_corpus(1, 3000, {0.3, 0.01});
  for (size_t t = 0; t < c.terms.size(); ++t) {
    TermScorer s = c.scorer(t, 2.0f);
    const TermSpec& term_postings = c.terms[t];
    EXPECT_EQ(s.size_hint(), term_postings.docs.size());
    EXPECT_TRUE(s.decodes_freqs());
    auto w =
        Bm25Weight::for_one_term(term_postings.docs.size(), c.max_doc, c.average).boost_by(2.0f);
    for (size_t i = 0; i < term_postings.docs.size(); ++i) {
      ASSERT_EQ(s.doc(), term_postings.docs[i]);
      const float want = w.score(c.norms.ids[term_postings.docs[i]], term_postings.tfs[i]);
      ASSERT_EQ(s.score(), want);
      ASSERT_EQ(s.explain().value(), want);
      ASSERT_LE(s.score(), s.max_score());
      s.advance();
    }
    EXPECT_EQ(s.doc(), TERMINATED);
    EXPECT_FALSE(s.corrupted());
  }
}

TEST(TermScorer, BlockBoundsHoldAndSeekBlockDecodesNothing) {
  Corpus c = make_corpus(2, 5000, {0.2});
  TermScorer s = c.scorer(0);
  const auto& docs = c.terms[0].docs;
  ASSERT_GE(docs.size(), 3u * 128);
  size_t i = 0;
  while (s.doc() != TERMINATED) {
    const DocId last = s.block_last_doc();
    const float bound = s.block_max_score();
    for (; i < docs.size() && (last == TERMINATED || docs[i] <= last); ++i) {
      ASSERT_EQ(s.doc(), docs[i]);
      ASSERT_LE(s.score(), bound) << docs[i];
      s.advance();
    }
  }
  // seek_block moves the skip position only: doc() stays until a seek enters the block.
  TermScorer t = c.scorer(0);
  const DocId first = t.doc();
  t.seek_block(docs[300]);
  EXPECT_EQ(t.doc(), first);
  EXPECT_GE(t.block_last_doc(), docs[300]);
  EXPECT_EQ(t.seek(docs[300]), docs[300]);
}

TEST(TermScorer, SingleTermPruningEqualsExhaustiveTopK) {
  // Terms of 3 blocks and more; threshold rising with the collection.
  Corpus c = make_corpus(3, 20000, {0.02, 0.1, 0.5});
  for (size_t t = 0; t < c.terms.size(); ++t) {
    ASSERT_GE(c.terms[t].docs.size(), 385u);
    for (size_t k : {1u, 10u, 100u}) {
      TermScorer all = c.scorer(t);
      Hits want = exhaustive_top(all, k);
      size_t offered = 0;
      Hits got = pruned_top(
          k,
          [&](float th, auto cb) {
            TermScorer s = c.scorer(t);
            for_each_pruning_term(s, th, cb);
          },
          &offered);
      ASSERT_TRUE(same_hits(got, want)) << t << " k=" << k;
      if (k == 1) {
        EXPECT_LT(offered, c.terms[t].docs.size() / 2);
      }
    }
  }
}

TEST(TermScorer, BlockBoundsHoldUnderAnotherAverageAndWithoutNorms) {
  // The skip entries name each block's best pair under the segment's average field length;
  // a search over several segments scores with the index's average, under which another
  // document of the block can score higher.
  Corpus c = make_corpus(8, 8000, {0.3});
  const auto& term_postings = c.terms[0];
  const fieldnorm::FieldNormReader norms(common::SharedBytes(c.norms.ids));
  auto weight = [&](float factor) {
    return Bm25Weight::for_one_term(term_postings.docs.size(), c.max_doc, c.average * factor);
  };
  // Blocks whose bound falls below one of their scores.
  auto violations = [&](TermScorer s) {
    size_t n = 0, i = 0;
    const auto& docs = term_postings.docs;
    while (s.doc() != TERMINATED) {
      const DocId last = s.block_last_doc();
      const float bound = s.block_max_score();
      bool below = false;
      for (; i < docs.size() && (last == TERMINATED || docs[i] <= last); ++i) {
        below = below || s.score() > bound;
        s.advance();
      }
      n += below;
    }
    return n;
  };
  auto open = [&] { return c.field.open(0, IndexRecordOption::kWithFreqs).value(); };
  size_t unmended = 0;
  for (float factor : {0.25f, 0.5f, 0.9f, 1.1f, 2.0f, 4.0f}) {
    SCOPED_TRACE(factor);
    unmended += violations(TermScorer(open(), norms, weight(factor)));
    EXPECT_EQ(violations(TermScorer(open(), norms, weight(factor), UINT32_MAX, c.average)), 0u);
    TermScorer all(open(), norms, weight(factor), UINT32_MAX, c.average);
    Hits want = exhaustive_top(all, 5);
    Hits got = pruned_top(5, [&](float th, auto cb) {
      TermScorer s(open(), norms, weight(factor), UINT32_MAX, c.average);
      for_each_pruning_term(s, th, cb);
    });
    EXPECT_TRUE(same_hits(got, want));
  }
  EXPECT_GT(unmended, 0u) << "the fixture no longer shows the mismatch";

  // Written without field norms, the entries name no pair (frequency 0), and the field is
  // scored with a constant norm: the blocks are bounded by the weight.
  auto bare = postings::testing::write_field(c.field_id, c.terms);
  auto constant = fieldnorm::FieldNormReader::constant(c.max_doc, 1);
  auto open_bare = [&] {
    return TermScorer(bare.open(0, IndexRecordOption::kWithFreqs).value(), constant, weight(1.0f));
  };
  EXPECT_EQ(violations(open_bare()), 0u);
  TermScorer all = open_bare();
  Hits want = exhaustive_top(all, 10);
  Hits got = pruned_top(10, [&](float th, auto cb) {
    TermScorer s = open_bare();
    for_each_pruning_term(s, th, cb);
  });
  EXPECT_TRUE(same_hits(got, want));
}

TEST(TermScorer, PostingsWithoutFrequenciesAreBoundedByTheWeight) {
  // Frequencies skipped (asked Basic): the skip entries do not bound frequency-1 scores.
  Corpus c = make_corpus(4, 4000, {0.3});
  TermScorer all = c.scorer(0, 1.0f, IndexRecordOption::kBasic);
  EXPECT_FALSE(all.decodes_freqs());
  EXPECT_EQ(all.block_max_score(), all.max_score());
  Hits want = exhaustive_top(all, 10);
  Hits got = pruned_top(10, [&](float th, auto cb) {
    TermScorer s = c.scorer(0, 1.0f, IndexRecordOption::kBasic);
    for_each_pruning_term(s, th, cb);
  });
  EXPECT_TRUE(same_hits(got, want));
}

TEST(TermScorer, DocumentsBeyondTheNormsEndTheCursorAsDamage) {
  Corpus c = make_corpus(5, 3000, {0.4});
  // Norms of only the first 1000 documents: later postings are out of the segment.
  auto short_norms = fieldnorm::FieldNormReader(
      common::SharedBytes(std::vector<uint8_t>(c.norms.ids.begin(), c.norms.ids.begin() + 1000)));
  auto w = Bm25Weight::for_one_term(c.terms[0].docs.size(), c.max_doc, c.average);
  auto open = [&] {
    return TermScorer(c.field.open(0, IndexRecordOption::kWithFreqs).value(), short_norms, w);
  };
  TermScorer s = open();
  size_t n = 0;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) {
    ASSERT_LT(d, 1000u);
    (void)s.score();
    ++n;
  }
  EXPECT_LT(n, c.terms[0].docs.size());
  EXPECT_TRUE(s.corrupted());
  TermScorer p = open();
  for_each_pruning_term(p, std::numeric_limits<float>::lowest(), [](DocId d, float) {
    EXPECT_LT(d, 1000u);
    return std::numeric_limits<float>::lowest();
  });
  EXPECT_TRUE(p.corrupted());
  std::vector<TermScorer> two;
  two.push_back(open());
  two.push_back(c.scorer(0));
  EXPECT_FALSE(block_wand(std::move(two), std::numeric_limits<float>::lowest(),
                          [](DocId, float) { return std::numeric_limits<float>::lowest(); }));
}

// A term whose final block reaches past the norms, found as the union computes the block's
// bound while the cursor still stands on a document within them: the cursor ends as damage
// and is neither scored nor moved again, by either union walk.
TEST(BlockWand, ACursorEndedByItsBlockBoundIsNotScored) {
  Corpus c;
  c.max_doc = 3000;
  c.norms.docs = c.max_doc;
  c.norms.ids.assign(c.max_doc, 20);
  TermSpec straddling;
  straddling.term = "a";
  straddling.docs = {10, 500, 1500};
  c.terms.push_back(straddling);
  TermSpec dense;
  dense.term = "b";
  for (uint32_t d = 20; d < 3000; d += 2) dense.docs.push_back(d);
  c.terms.push_back(dense);
  testing::write_corpus(c, uint64_t{c.max_doc} * fieldnorm::id_to_fieldnorm(20));
  // Norms of only the first 1000 documents.
  const auto short_norms = fieldnorm::FieldNormReader(
      common::SharedBytes(std::vector<uint8_t>(c.norms.ids.begin(), c.norms.ids.begin() + 1000)));
  auto pair = [&] {
    std::vector<TermScorer> v;
    for (size_t t = 0; t < 2; ++t) {
      v.emplace_back(c.field.open(t, IndexRecordOption::kWithFreqs).value(), short_norms,
                     Bm25Weight::for_one_term(c.terms[t].docs.size(), c.max_doc, c.average));
    }
    return v;
  };
  using Walk = bool (*)(std::vector<TermScorer>, float, PruningCallback, PruningStats*);
  for (Walk walk : {Walk{block_wand}, Walk{max_score_union}}) {
    std::vector<DocId> offered;
    EXPECT_FALSE(walk(
        pair(), std::numeric_limits<float>::lowest(),
        [&](DocId d, float) {
          offered.push_back(d);
          return std::numeric_limits<float>::lowest();
        },
        nullptr));
    for (DocId d : offered) EXPECT_LT(d, 1000u);
  }
}

TEST(BlockWand, EmptyListAndUnreachableThresholdsCallNothing) {
  int calls = 0;
  auto cb = [&](DocId, float) {
    ++calls;
    return 0.0f;
  };
  EXPECT_TRUE(block_wand({}, 0.0f, cb));
  Corpus c = make_corpus(6, 3000, {0.3, 0.3});
  std::vector<TermScorer> v;
  v.push_back(c.scorer(0));
  v.push_back(c.scorer(1));
  const float sum = v[0].max_score() + v[1].max_score();
  EXPECT_TRUE(block_wand(std::move(v), sum, cb));
  EXPECT_EQ(calls, 0);
  // A threshold equal to the best score: that document is not offered.
  std::vector<TermScorer> u;
  u.push_back(c.scorer(0));
  u.push_back(c.scorer(1));
  auto exhaustive = BufferedUnionScorer<TermScorer, SumCombiner>::build(std::move(u));
  Hits best = exhaustive_top(*exhaustive, 1);
  std::vector<TermScorer> w;
  w.push_back(c.scorer(0));
  w.push_back(c.scorer(1));
  block_wand(std::move(w), best[0].feature, [&](DocId, float s) {
    EXPECT_GT(s, best[0].feature);
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);
}

TEST(BlockWand, RandomUnionsEqualExhaustiveTopKBitForBit) {
  // Densities from rare to very common; queries of 2 to 5 terms, some boosted, k 1 to 50.
  Corpus c = make_corpus(7, 30000, {0.003, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4, 0.7});
  std::mt19937 rng(11);
  size_t offered_total = 0, matched_total = 0;
  for (int round = 0; round < 60; ++round) {
    const size_t n = 2 + rng() % 4;
    std::vector<size_t> ts;
    std::vector<float> boosts;
    for (size_t i = 0; i < n; ++i) {
      ts.push_back(rng() % c.terms.size());  // a repeated term is allowed
      boosts.push_back(rng() % 4 == 0 ? 2.5f : 1.0f);
    }
    const size_t k = std::vector<size_t>{1, 10, 50}[rng() % 3];
    auto make = [&] {
      std::vector<TermScorer> v;
      for (size_t i = 0; i < n; ++i) v.push_back(c.scorer(ts[i], boosts[i]));
      return v;
    };
    auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(make());
    size_t matched = 0;
    Hits all;
    for (DocId d = u->doc(); d != TERMINATED; d = u->advance(), ++matched) {
      all.push_back({u->score(), d});
    }
    std::sort(all.begin(), all.end(), collector::comes_before<uint32_t>);
    if (all.size() > k) all.resize(k);
    size_t offered = 0;
    Hits got = pruned_top(
        k, [&](float th, auto cb) { EXPECT_TRUE(block_wand(make(), th, cb)); }, &offered);
    ASSERT_TRUE(same_hits(got, all)) << "round " << round;
    offered_total += offered;
    matched_total += matched;
  }
  EXPECT_LT(offered_total, matched_total / 4);
}

}  // namespace
}  // namespace brennox::query
