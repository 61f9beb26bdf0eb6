/*
 * Tests term queries over small in-memory indexes: their scores, counts, errors and place inside
 * boolean queries. Most tests build a TextIndex, derive a weight from its searcher, and run that
 * weight on one segment at a time. Expected values are either worked out by hand from the BM25
 * formula or collected exhaustively through for_each, then compared with the boosted, pruned or
 * intersected result. Random corpora use fixed seeds.
 */
#include "text_engine/core/query/term_query.h"

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/fake_segment_test_util.h"
#include "text_engine/core/query/intersection.h"
#include "text_engine/core/query/text_index_test_util.h"

namespace brennox::query {
namespace {

using testing::kBody;
using testing::kId;
using testing::kNote;
using testing::text_term;
using testing::TextIndex;
using W = std::vector<std::string>;

// The error must come from building the weight, before a segment is touched, and must name the
// field.
TEST(TermQuery, WeightRefusesFieldsThatAreNotIndexed) {
  TextIndex idx({{{W{"a"}}}});
  TermQuery q(text_term(kNote, "a"), IndexRecordOption::kWithFreqs);
  auto w = q.weight(EnableScoring::enabled_from_searcher(idx.searcher()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "Schema error: 'Field \"note\" is not indexed.'");
  EXPECT_EQ(TermQuery(text_term(kBody, "ab"), IndexRecordOption::kBasic).fmt(),
            "TermQuery(" + *text_term(kBody, "ab").debug_string() + ")");
}

TEST(TermQuery, ScoresAreBm25OfTheIndexStatistics) {
  // Two segments; field lengths 1 to 4; "a" in 3 of 5 documents, twice in one.
  TextIndex idx({{{W{"a", "b"}, W{"b"}, W{"a", "a", "c", "b"}}}, {{W{"c"}, W{"a", "c", "d"}}}});
  TermQuery q(text_term(kBody, "a"), IndexRecordOption::kWithFreqs);
  auto weight = q.term_weight(EnableScoring::enabled_from_searcher(idx.searcher())).value();
  // The document lengths are 2, 1, 4, 1 and 3, in total 11 over 5 documents. The average spans
  // both segments, as does the document frequency of 3.
  const float avg = 11.0f / 5.0f;
  // For a length of 2 and one occurrence: idf = ln(1 + 2.5 / 3.5), about 0.539; norm = 1.2 * (0.25
  // + 1.5 / 2.2), about 1.118; the score is 0.539 * 2.2 / 2.118, about 0.56.
  auto expected = [&](uint32_t len, uint32_t tf) {
    float idf = std::log(1.0f + (static_cast<float>(5 - 3) + 0.5f) / (3.0f + 0.5f));
    float norm = 1.2f * (0.25f + (0.75f * static_cast<float>(len)) / avg);
    float t = static_cast<float>(tf);
    return idf * 2.2f * (t / (t + norm));
  };
  std::vector<std::pair<DocId, float>> seen;
  // Document ids restart in each segment, so the third hit is document 1 of the second segment,
  // with a length of 3.
  for (uint32_t ord = 0; ord < 2; ++ord) {
    ASSERT_TRUE(
        weight.for_each(idx.reader(ord), [&](DocId d, float s) { seen.emplace_back(d, s); }));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_FLOAT_EQ(seen[0].second, expected(2, 1));
  EXPECT_FLOAT_EQ(seen[1].second, expected(4, 2));
  EXPECT_FLOAT_EQ(seen[2].second, expected(3, 1));
  Explanation e = weight.explain(idx.reader(0), 2).value();
  // Explaining goes through the same scorer as collecting, so the values must be equal to the bit.
  EXPECT_EQ(e.value(), seen[1].second);
  ASSERT_TRUE(e.context());
  EXPECT_EQ((*e.context())[0], "Term=" + *text_term(kBody, "a").debug_string());
  // Document 1 holds only "b"; the scorer seeks past it and the explanation becomes an error.
  auto off = weight.explain(idx.reader(0), 1);
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().display().find("Document #(1) does not match"), std::string::npos);
  // Boosted scorers scale the score.
  TermScorer boosted = weight.specialized_scorer(idx.reader(0), 2.0f).value();
  // A new scorer already stands on its first document, here document 0, so no advance is needed
  // before score.
  EXPECT_EQ(boosted.score(), expected(2, 1) * 2.0f);
}

// In the first segment "a" is in documents 0, 1 and 3, of which 1 is deleted; the second segment
// has no deletions. This covers both ways of counting.
TEST(TermQuery, AbsentTermsAndCounts) {
  TextIndex idx(
      {{{W{"a"}, W{"a", "b"}, W{"b"}, W{"a"}}, std::vector<bool>{true, false, true, true}},
       {{W{"a"}, W{"c"}}}});
  auto es = EnableScoring::enabled_from_searcher(idx.searcher());
  auto absent =
      TermQuery(text_term(kBody, "zz"), IndexRecordOption::kWithFreqs).term_weight(es).value();
  // A term found nowhere still yields a weight and a scorer; the scorer just starts at its end.
  TermScorer s = absent.specialized_scorer(idx.reader(1), 1.0f).value();
  EXPECT_EQ(s.doc(), TERMINATED);
  EXPECT_EQ(s.size_hint(), 0u);
  EXPECT_EQ(absent.count(idx.reader(1)).value(), 0u);
  auto a = TermQuery(text_term(kBody, "a"), IndexRecordOption::kWithFreqs).term_weight(es).value();
  EXPECT_EQ(a.count(idx.reader(0)).value(), 2u);  // the deleted document is not counted
  EXPECT_EQ(a.count(idx.reader(1)).value(), 1u);  // from the dictionary
  // The query's own count adds up the segments: 2 alive in the first and 1 in the second.
  EXPECT_EQ(
      TermQuery(text_term(kBody, "a"), IndexRecordOption::kBasic).count(idx.searcher()).value(),
      3u);
}

TEST(TermQuery, ScoringDisabledAsksNoStatisticsAndReadsNoFrequencies) {
  TextIndex idx({{{W{"a", "a"}, W{"a"}}}});
  testing::FailingStats stats;
  TermQuery q(text_term(kBody, "a"), IndexRecordOption::kWithFreqs);
  auto w = q.term_weight(EnableScoring::disabled_from_schema(idx.searcher().schema())).value();
  EXPECT_EQ(stats.calls, 0);
  // The query asked for frequencies, but the unscored weight overrides that choice.
  EXPECT_EQ(w.index_record_option(), IndexRecordOption::kBasic);
  // The neutral weight of 1 times the formula's factor 2.2.
  EXPECT_EQ(w.bm25_weight().weight(), 2.2f);
  TermScorer s = w.specialized_scorer(idx.reader(0), 1.0f).value();
  EXPECT_FALSE(s.decodes_freqs());
  EXPECT_EQ(s.fieldnorm_reader().fieldnorm_id(0), 1);  // the constant reader
  // With scoring on, the statistics are asked and their error returned.
  EXPECT_FALSE(q.weight(EnableScoring::enabled_from_statistics(stats, idx.searcher().schema())));
  EXPECT_GT(stats.calls, 0);
}

// Two optional terms of the id field must be found through the general union, without a block-max
// run.
TEST(TermQuery, IdFieldTermsDecodeNoFrequenciesAndTakeTheGeneralUnion) {
  TextIndex idx({{{W{"a"}, W{"b"}, W{"c"}}}});
  std::vector<BooleanQuery::Clause> c;
  c.emplace_back(Occur::kShould,
                 std::make_unique<TermQuery>(text_term(kId, "d0"), IndexRecordOption::kWithFreqs));
  c.emplace_back(Occur::kShould,
                 std::make_unique<TermQuery>(text_term(kId, "d2"), IndexRecordOption::kWithFreqs));
  BooleanQuery q(std::move(c));
  auto w = q.weight(EnableScoring::enabled_from_searcher(idx.searcher())).value();
  auto top = idx.searcher().search(q, collector::TopDocs::with_limit(5)).value();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].second.doc_id, 0u);
  EXPECT_EQ(top[1].second.doc_id, 2u);
  // The cast to a reference throws if the query built another kind of weight, so a wrong type
  // cannot pass unnoticed.
  auto& bw = dynamic_cast<BooleanWeight<SumCombiner>&>(*w);
  // The search above works from the query and not from this weight, so the segment is collected
  // again through bw to give its run counter a meaning.
  ASSERT_TRUE(collector::TopDocs::with_limit(5).collect_segment(bw, 0, idx.reader(0)));
  EXPECT_EQ(bw.block_wand_runs(), 0u);
}

// Words of a Zipf-like vocabulary: word k with weight 1 / (k + 1).
std::vector<std::vector<std::string>> random_docs(std::mt19937& rng, size_t n, size_t vocab,
                                                  uint32_t max_len) {
  // Running sums of the weights. For a vocabulary of 3 they are 1, 1.5 and about 1.83; a draw of
  // 1.2 finds 1.5 as the first sum not below it and yields "w1".
  std::vector<double> cdf(vocab);
  double sum = 0;
  for (size_t k = 0; k < vocab; ++k) cdf[k] = sum += 1.0 / (k + 1.0);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::vector<std::string>> docs(n);
  for (auto& d : docs) {
    const uint32_t len = 1 + rng() % max_len;
    for (uint32_t i = 0; i < len; ++i) {
      d.push_back("w" +
                  std::to_string(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()));
    }
  }
  return docs;
}

// Compares top-k collection with a full walk that is sorted and cut to k. The words range from
// very frequent to rarer, and the second segment has deletions.
TEST(TermQuery, SingleTermPruningEqualsExhaustiveTopK) {
  std::mt19937 rng(8);
  std::vector<testing::SegmentWords> segs;
  for (int s = 0; s < 2; ++s) {
    testing::SegmentWords w{random_docs(rng, 3000, 300, 30), std::nullopt};
    if (s == 1) {
      std::vector<bool> alive(3000, true);
      // Deletes documents 0, 7, 14 and so on up to 2996, 429 of the 3000.
      for (size_t i = 0; i < alive.size(); i += 7) alive[i] = false;
      w.alive = alive;
    }
    segs.push_back(std::move(w));
  }
  TextIndex idx(segs);
  for (const char* word : {"w0", "w3", "w20"}) {
    TermQuery q(text_term(kBody, word), IndexRecordOption::kWithFreqs);
    auto w = q.weight(EnableScoring::enabled_from_searcher(idx.searcher())).value();
    std::vector<std::pair<float, common::DocAddress>> all;
    for (uint32_t ord = 0; ord < 2; ++ord) {
      const auto* alive = idx.reader(ord).alive_bitset();
      ASSERT_TRUE(w->for_each(idx.reader(ord), [&](DocId d, float s) {
        // The alive set is null for the segment without deletions, and for_each reports deleted
        // documents, so the filter belongs here.
        if (!alive || alive->is_alive(d)) all.emplace_back(s, common::DocAddress{ord, d});
      }));
    }
    // Guarantees that the cut at k = 10 below stays inside the list.
    ASSERT_GE(all.size(), 385u) << word;
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      // Sorting by the collector's own order resolves equal scores exactly as the search does.
      return collector::comes_before<common::DocAddress>({x.first, x.second}, {y.first, y.second});
    });
    for (size_t k : {1u, 10u}) {
      auto top = idx.searcher().search(q, collector::TopDocs::with_limit(k)).value();
      // Compares scores and addresses exactly, with no tolerance: pruning may skip work but must
      // not change a result.
      ASSERT_EQ(top, decltype(all)(all.begin(), all.begin() + k)) << word;
    }
  }
}

// Requires both terms and expects each common document to score the sum of its two single-term
// scores.
TEST(TermQuery, MustTermsIntersectHoldingTheTermScorers) {
  std::mt19937 rng(9);
  TextIndex idx({testing::SegmentWords(random_docs(rng, 4000, 200, 30))});
  auto es = EnableScoring::enabled_from_searcher(idx.searcher());
  auto scores_of = [&](const Weight& w) {
    std::map<DocId, float> m;
    EXPECT_TRUE(w.for_each(idx.reader(0), [&](DocId d, float s) { m[d] = s; }));
    return m;
  };
  for (auto [x, y] :
       std::vector<std::pair<const char*, const char*>>{{"w0", "w1"}, {"w2", "w30"}}) {
    auto a = scores_of(
        *TermQuery(text_term(kBody, x), IndexRecordOption::kWithFreqs).weight(es).value());
    auto b = scores_of(
        *TermQuery(text_term(kBody, y), IndexRecordOption::kWithFreqs).weight(es).value());
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(Occur::kMust,
                   std::make_unique<TermQuery>(text_term(kBody, x), IndexRecordOption::kWithFreqs));
    c.emplace_back(Occur::kMust,
                   std::make_unique<TermQuery>(text_term(kBody, y), IndexRecordOption::kWithFreqs));
    auto w = BooleanQuery(std::move(c)).weight(es).value();
    auto scorer = w->scorer(idx.reader(0), 1.0f).value();
    // Pins the concrete type, so that a fall back to a more generic scorer fails here even when
    // the scores agree.
    EXPECT_EQ(scorer->type_id(), (type_id_of<Intersection<TermScorer, BoxedScorer>>()));
    std::map<DocId, float> want;
    for (const auto& [d, s] : a) {
      // Adding two floats gives the same result in either order, so the exact comparison holds
      // whichever term leads the intersection.
      if (b.count(d)) want[d] = s + b[d];
    }
    // Without a common document the comparison below would hold trivially.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(scores_of(*w), want) << x << " " << y;
  }
}

}  // namespace
}  // namespace brennox::query
