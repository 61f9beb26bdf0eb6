#include "text_engine/core/query/boolean_query.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/indexer/fake_reader_test_util.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/term_corpus_test_util.h"
#include "text_engine/core/query/weights_test_util.h"

namespace brennox::query {
namespace {

using schema::IndexRecordOption;

using testing::VecWeight;
using Clauses = std::vector<BooleanWeight<SumCombiner>::WeightClause>;

// How a scorer was driven.
struct Calls {
  int advances = 0, seeks = 0, scores = 0;
};

// Forwards to a VecScorer and counts the calls that move the cursor or compute a score. doc() and
// size_hint() are left uncounted, since reading them does no such work.
class CountingScorer final : public ScorerBase<CountingScorer> {
 public:
  CountingScorer(std::vector<DocId> docs, std::vector<float> scores, Calls* calls)
      : inner_(std::move(docs), std::move(scores)), calls_(calls) {}
  DocId advance() override {
    ++calls_->advances;
    return inner_.advance();
  }
  DocId seek(DocId t) override {
    ++calls_->seeks;
    return inner_.seek(t);
  }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  float score() override {
    ++calls_->scores;
    return inner_.score();
  }

 private:
  testing::VecScorer inner_;
  Calls* calls_;
};

// Each scorer made here adds to the one set of counters in this weight, so the weight has to
// outlive its scorers. The counters are mutable because scorer() is const. explain() reports every
// document as not matching, so this weight does not suit tests of explanations.
class CountingWeight final : public Weight {
 public:
  CountingWeight(std::vector<DocId> docs, std::vector<float> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  Result<BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    return BoxedScorer(std::make_unique<CountingScorer>(docs_, scores_, &calls));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return kovadb::unexpected(does_not_match(doc));
  }
  mutable Calls calls;

 private:
  std::vector<DocId> docs_;
  std::vector<float> scores_;
};

// One term of a corpus as a clause weight.
class CorpusTermWeight final : public Weight {
 public:
  // Keeps a pointer to the corpus, not a copy, so the corpus must outlive the weight and its
  // scorers. With kBasic instead of the default option, scorer_union no longer keeps the terms as
  // a list for the pruned walk.
  CorpusTermWeight(const testing::Corpus& corpus, size_t term,
                   IndexRecordOption option = IndexRecordOption::kWithFreqs)
      : corpus_(&corpus), term_(term), option_(option) {}
  Result<BoxedScorer> scorer(const index::SegmentReader&, float boost) const override {
    return BoxedScorer(std::make_unique<TermScorer>(corpus_->scorer(term_, boost, option_)));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    TermScorer s = corpus_->scorer(term_, 1.0f, option_);
    // Same guard as in BooleanWeight::explain: a cursor that starts beyond doc must not be asked
    // to seek backwards.
    if (s.doc() > doc || s.seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
    return s.explain();
  }

 private:
  const testing::Corpus* corpus_;
  size_t term_;
  IndexRecordOption option_;
};

// One term of a corpus whose field norms end at document 1000: its later postings lie beyond
// the segment, which is damage that ends the term's cursor.
class DamagedTermWeight final : public Weight {
 public:
  explicit DamagedTermWeight(const testing::Corpus& corpus) : corpus_(&corpus) {}
  Result<BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    // Copies the norms of documents 0 to 999, so the corpus needs at least 1000 documents. The
    // postings and the term statistics still come from the whole corpus; only the norms are cut
    // short.
    const auto& ids = corpus_->norms.ids;
    auto norms = fieldnorm::FieldNormReader(
        common::SharedBytes(std::vector<uint8_t>(ids.begin(), ids.begin() + 1000)));
    auto w =
        Bm25Weight::for_one_term(corpus_->terms[0].docs.size(), corpus_->max_doc, corpus_->average);
    return BoxedScorer(std::make_unique<TermScorer>(
        corpus_->field.open(0, IndexRecordOption::kWithFreqs).value(), norms, w));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return kovadb::unexpected(does_not_match(doc));
  }

 private:
  const testing::Corpus* corpus_;
};

// Returns the base pointer that a clause pair holds. Callers spell out std::vector<DocId>{...}
// because a bare brace list cannot be deduced through forwarded arguments.
template <typename W, typename... Args>
std::unique_ptr<Weight> make(Args&&... args) {
  return std::make_unique<W>(std::forward<Args>(args)...);
}

// Goes through for_each, and so through complex_scorer, never through the single-clause shortcut
// in scorer(). A walk that ends in an error fails the calling test, though the matches seen before
// it are still returned.
std::vector<std::pair<DocId, float>> all_matches(const Weight& w,
                                                 const index::SegmentReader& reader) {
  std::vector<std::pair<DocId, float>> out;
  EXPECT_TRUE(w.for_each(reader, [&](DocId d, float s) { out.emplace_back(d, s); }));
  return out;
}

using Matches = std::vector<std::pair<DocId, float>>;

class BooleanWeightTest : public ::testing::Test {
 protected:
  std::shared_ptr<const index::SegmentReader> reader = indexer::testing::fake_reader(100);
};

// Covers both ways to an empty result: scorer() returns early for no clauses or a lone MustNot,
// and complex_scorer finds nothing positive when there are two MustNot clauses.
TEST_F(BooleanWeightTest, NoClausesAndOnlyMustNotMatchNothing) {
  BooleanWeight<SumCombiner> none({}, 0, true);
  EXPECT_EQ(none.count(*reader).value(), 0u);
  EXPECT_TRUE(all_matches(none, *reader).empty());
  int runs = 0;
  EXPECT_TRUE(none.for_each_no_score(*reader, [&](std::span<const DocId> d) {
    EXPECT_TRUE(d.empty());
    ++runs;
  }));
  // Even with no match the callback runs once, with an empty span, so callbacks have to accept
  // one.
  EXPECT_EQ(runs, 1);
  Clauses c;
  c.emplace_back(Occur::kMustNot, make<VecWeight>(std::vector<DocId>{1, 2}));
  c.emplace_back(Occur::kMustNot, make<VecWeight>(std::vector<DocId>{3}));
  BooleanWeight<SumCombiner> only_not(std::move(c), 0, true);
  EXPECT_EQ(only_not.count(*reader).value(), 0u);
  Clauses one;
  one.emplace_back(Occur::kMustNot, make<VecWeight>(std::vector<DocId>{1, 2}));
  EXPECT_EQ(BooleanWeight<SumCombiner>(std::move(one), 0, true).count(*reader).value(), 0u);
}

// The same three clauses take a different route for each minimum: 3 becomes an intersection, 2 a
// disjunction, 1 a union, and 4 is more than there are clauses. The scores 1, 2 and 4 make each
// sum show which clauses matched.
TEST_F(BooleanWeightTest, MinimumNumberShouldMatch) {
  auto three = [] {
    Clauses c;
    c.emplace_back(Occur::kShould,
                   make<VecWeight>(std::vector<DocId>{1, 2, 3, 5}, std::vector<float>{1, 1, 1, 1}));
    c.emplace_back(Occur::kShould,
                   make<VecWeight>(std::vector<DocId>{2, 3, 6}, std::vector<float>{2, 2, 2}));
    c.emplace_back(Occur::kShould,
                   make<VecWeight>(std::vector<DocId>{3, 5, 6}, std::vector<float>{4, 4, 4}));
    return c;
  };
  // Only document 3 is in all three lists: 1 + 2 + 4 = 7.
  EXPECT_EQ(all_matches(BooleanWeight<SumCombiner>(three(), 3, true), *reader),
            (Matches{{3, 7.0f}}));
  // Document 2 has the first two clauses (1 + 2 = 3), 5 the first and third (1 + 4 = 5), 6 the
  // last two (2 + 4 = 6). Document 1 has a single clause and drops out.
  EXPECT_EQ(all_matches(BooleanWeight<SumCombiner>(three(), 2, true), *reader),
            (Matches{{2, 3.0f}, {3, 7.0f}, {5, 5.0f}, {6, 6.0f}}));
  EXPECT_EQ(all_matches(BooleanWeight<SumCombiner>(three(), 1, true), *reader).size(), 5u);
  EXPECT_TRUE(all_matches(BooleanWeight<SumCombiner>(three(), 4, true), *reader).empty());
  // A minimum above 0 without Should clauses.
  Clauses must;
  must.emplace_back(Occur::kMust, make<VecWeight>(std::vector<DocId>{1}));
  must.emplace_back(Occur::kMust, make<VecWeight>(std::vector<DocId>{1}));
  EXPECT_EQ(BooleanWeight<SumCombiner>(std::move(must), 1, true).count(*reader).value(), 0u);
}

TEST_F(BooleanWeightTest, MustWithOptionalShould) {
  // Hands back the address of the Should weight so that its counters can be read later. The
  // address stays valid because the clause lives on the heap and is owned by the returned weight.
  // BooleanWeight holds an atomic and cannot be moved, so the return has to construct it in place.
  auto build = [](bool scoring, const CountingWeight** should) {
    Clauses c;
    c.emplace_back(Occur::kMust,
                   make<VecWeight>(std::vector<DocId>{1, 4, 8}, std::vector<float>{1, 1, 1}));
    auto s = std::make_unique<CountingWeight>(std::vector<DocId>{2, 4, 9},
                                              std::vector<float>{0.5f, 0.5f, 0.5f});
    *should = s.get();
    c.emplace_back(Occur::kShould, std::move(s));
    return BooleanWeight<SumCombiner>(std::move(c), 0, scoring);
  };
  const CountingWeight* should = nullptr;
  BooleanWeight<SumCombiner> scored = build(true, &should);
  // Document 4 gets 1 + 0.5 from both clauses. Documents 2 and 9 match only the optional clause
  // and must not appear.
  EXPECT_EQ(all_matches(scored, *reader), (Matches{{1, 1.0f}, {4, 1.5f}, {8, 1.0f}}));
  // This call points should at the new weight's clause, so the counters read at the end belong to
  // the unscored run alone.
  BooleanWeight<SumCombiner> unscored = build(false, &should);
  auto s = unscored.scorer(*reader, 1.0f).value();
  std::vector<DocId> docs;
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
    docs.push_back(d);
    EXPECT_EQ(s->score(), 1.0f);
  }
  EXPECT_EQ(docs, (std::vector<DocId>{1, 4, 8}));
  // The optional scorer is opened but then dropped, so it must not have been moved or scored even
  // once.
  EXPECT_EQ(should->calls.advances + should->calls.seeks + should->calls.scores, 0);
}

TEST_F(BooleanWeightTest, SingleClauseAndUnscoredUnion) {
  Clauses c;
  c.emplace_back(Occur::kMust,
                 make<VecWeight>(std::vector<DocId>{3, 7}, std::vector<float>{0.25f, 9.0f}));
  BooleanWeight<SumCombiner> one(std::move(c), 0, true);
  auto s = one.scorer(*reader, 1.0f).value();
  // Must with a minimum of 0 takes the shortcut in scorer(), which returns the clause's scorer
  // unwrapped.
  EXPECT_EQ(s->type_id(), type_id_of<testing::VecScorer>());  // the clause's own scorer
  EXPECT_EQ(all_matches(one, *reader), (Matches{{3, 0.25f}, {7, 9.0f}}));
  Clauses u;
  u.emplace_back(Occur::kShould, make<VecWeight>(std::vector<DocId>{1}, std::vector<float>{5}));
  u.emplace_back(Occur::kShould,
                 make<VecWeight>(std::vector<DocId>{1, 2}, std::vector<float>{5, 5}));
  BooleanWeight<SumCombiner> unscored(std::move(u), 1, false);
  auto us = unscored.scorer(*reader, 1.0f).value();
  EXPECT_EQ(us->doc(), 1u);
  // Document 1 is in both clauses with score 5. Without scoring the union reports 1 rather than
  // the sum of 10.
  EXPECT_EQ(us->score(), 1.0f);
}

// Damage inside any combined scorer must surface as an error from each walk that meets it, not as
// a shorter result. No case here is a plain union of term scorers, so for_each_pruning takes its
// general path every time.
TEST_F(BooleanWeightTest, DamagedTermsInGeneralFormsAreDataCorruption) {
  testing::Corpus corpus = testing::make_corpus(23, 3000, {0.4, 0.5});
  auto r = indexer::testing::fake_reader(3000);
  std::vector<DocId> late;  // documents beyond the damaged term's norms
  // Runs 1100, 1107 and so on up to 2997. All of these lie past the 1000 norms of the damaged
  // term, so a clause built from them draws that term into its damaged range.
  for (DocId d = 1100; d < 3000; d += 7) late.push_back(d);
  struct Case {
    const char* name;
    std::vector<std::pair<Occur, int>> clauses;  // 0 damaged term, 1 intact term, 2 late docs
    uint64_t minimum;
    // An optional clause moves only to score: unscored walks never meet its damage (and need
    // none of its documents).
    bool scored_walks_only = false;
  };
  const std::vector<Case> cases = {
      {"union with a non-term clause", {{Occur::kShould, 0}, {Occur::kShould, 2}}, 1},
      {"intersection", {{Occur::kMust, 0}, {Occur::kMust, 1}}, 0},
      {"intersection with a non-term clause", {{Occur::kMust, 2}, {Occur::kMust, 0}}, 0},
      {"term union with MustNot",
       {{Occur::kShould, 0}, {Occur::kShould, 1}, {Occur::kMustNot, 2}},
       1},
      {"excluded", {{Occur::kMust, 1}, {Occur::kMustNot, 0}}, 0},
      {"optional", {{Occur::kMust, 1}, {Occur::kShould, 0}}, 0, true},
      {"two of three", {{Occur::kShould, 0}, {Occur::kShould, 1}, {Occur::kShould, 2}}, 2},
  };
  for (const Case& c : cases) {
    for (bool scoring : {true, false}) {
      Clauses cl;
      for (const auto& [occur, kind] : c.clauses) {
        if (kind == 0) cl.emplace_back(occur, make<DamagedTermWeight>(corpus));
        if (kind == 1) cl.emplace_back(occur, make<CorpusTermWeight>(corpus, 1));
        if (kind == 2) cl.emplace_back(occur, make<VecWeight>(late));
      }
      BooleanWeight<SumCombiner> w(std::move(cl), c.minimum, scoring);
      SCOPED_TRACE(::testing::Message() << c.name << (scoring ? "" : ", no scoring"));
      auto is_damage = [](const auto& result) {
        return !result && result.error().kind() == error::ErrorKind::kDataCorruption;
      };
      // Only the optional case makes these two differ. With scoring on, for_each scores the
      // optional term and meets the damage, while count and for_each_no_score ask for no scores
      // and succeed. With scoring off the optional scorer is dropped, so no walk fails.
      const bool scored = scoring || !c.scored_walks_only;
      const bool unscored = !c.scored_walks_only;
      EXPECT_EQ(is_damage(w.for_each(*r, [](DocId, float) {})), scored);
      EXPECT_EQ(is_damage(w.for_each_no_score(*r, [](std::span<const DocId>) {})), unscored);
      EXPECT_EQ(is_damage(w.count(*r)), unscored);
      // Starts from the lowest finite float, so that the initial threshold does not keep the walk
      // from reaching the damage.
      EXPECT_EQ(is_damage(w.for_each_pruning(std::numeric_limits<float>::lowest(), *r,
                                             [](DocId, float s) { return s; })),
                scored);
      EXPECT_EQ(is_damage(collector::TopDocs::with_limit(10).collect_segment(w, 0, *r)), scored);
    }
  }
}

TEST_F(BooleanWeightTest, Explanations) {
  testing::Corpus corpus = testing::make_corpus(21, 2000, {0.3, 0.3});
  auto build = [&](bool scoring) {
    Clauses c;
    c.emplace_back(Occur::kShould, make<CorpusTermWeight>(corpus, 0));
    c.emplace_back(Occur::kShould, make<CorpusTermWeight>(corpus, 1));
    // Matches nothing, so it excludes no document, but it still sends the scorer through Exclude.
    // explain() skips MustNot clauses, so it must not show up among the details either.
    c.emplace_back(Occur::kMustNot, make<VecWeight>(std::vector<DocId>{}));
    return BooleanWeight<SumCombiner>(std::move(c), 1, scoring);
  };
  const auto& a = corpus.terms[0].docs;
  const auto& b = corpus.terms[1].docs;
  // 0 also stands for "not found yet", so a hit on document 0 is replaced by the next one. The
  // searches need the corpus documents in ascending order.
  DocId only_a = 0, both = 0, neither = 0;
  for (DocId d = 0; d < 2000; ++d) {
    bool in_a = std::binary_search(a.begin(), a.end(), d);
    bool in_b = std::binary_search(b.begin(), b.end(), d);
    if (in_a && !in_b && !only_a) only_a = d;
    if (in_a && in_b && !both) both = d;
    if (!in_a && !in_b && !neither) neither = d;
  }
  auto r = indexer::testing::fake_reader(2000);
  BooleanWeight<SumCombiner> w = build(true);
  Explanation e = w.explain(*r, both).value();
  EXPECT_EQ(e.description(), "BooleanClause. sum of ...");
  ASSERT_EQ(e.details()->size(), 2u);
  // Exact equality is expected: both the combined score and the details are computed with a boost
  // of 1.
  EXPECT_EQ(e.value(), (*e.details())[0].value() + (*e.details())[1].value());
  // The second term does not match this document, and its error is dropped instead of failing the
  // whole explanation.
  EXPECT_EQ(w.explain(*r, only_a).value().details()->size(), 1u);
  auto off = w.explain(*r, neither);
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().display().find(fmt::format("Document #({}) does not match", neither)),
            std::string::npos);
  Explanation plain = build(false).explain(*r, both).value();
  EXPECT_EQ(plain.description(), "BooleanQuery with no scoring");
  EXPECT_EQ(plain.value(), 1.0f);
  EXPECT_FALSE(plain.details());
}

// Each extra clause closes the pruned path for its own reason: MustNot wraps the union in Exclude,
// a non-term clause forces the boxed union, and a term without frequencies fails the check in
// scorer_union. The top 10 must be the same on either path.
TEST_F(BooleanWeightTest, TermUnionsReachBlockWandOnlyWithoutMustAndMustNot) {
  testing::Corpus corpus = testing::make_corpus(22, 20000, {0.05, 0.2, 0.4});
  auto r = indexer::testing::fake_reader(20000);
  struct Case {
    const char* name;
    std::vector<int> extra;  // 0: MustNot clause, 1: non-term Should, 2: Basic term Should
    bool wand;
  };
  for (const Case& c : std::vector<Case>{{"two terms", {}, true},
                                         {"with MustNot", {0}, false},
                                         {"with a non-term clause", {1}, false},
                                         {"with a term without frequencies", {2}, false}}) {
    Clauses cl;
    cl.emplace_back(Occur::kShould, make<CorpusTermWeight>(corpus, 0));
    cl.emplace_back(Occur::kShould, make<CorpusTermWeight>(corpus, 1));
    for (int e : c.extra) {
      if (e == 0) cl.emplace_back(Occur::kMustNot, make<VecWeight>(std::vector<DocId>{5, 50}));
      if (e == 1) cl.emplace_back(Occur::kShould, make<VecWeight>(std::vector<DocId>{7}));
      if (e == 2) {
        cl.emplace_back(Occur::kShould,
                        make<CorpusTermWeight>(corpus, 2, IndexRecordOption::kBasic));
      }
    }
    BooleanWeight<SumCombiner> w(std::move(cl), 1, true);
    // Same top 10 as exhaustive scoring on either path.
    auto top = collector::TopDocs::with_limit(10).collect_segment(w, 0, *r).value();
    Matches all = all_matches(w, *r);
    // Orders by score and document with the collector's own comparison, so that ties fall the same
    // way as in the collected top 10.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return collector::comes_before<uint32_t>({x.second, x.first}, {y.second, y.first});
    });
    ASSERT_EQ(top.size(), 10u) << c.name;
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(top[i].second.doc_id, all[i].first) << c.name;
      EXPECT_EQ(top[i].first, all[i].second) << c.name;
    }
    // Exactly 1, as the weight is collected once and all_matches runs for_each, which does not
    // touch the counter.
    EXPECT_EQ(w.block_wand_runs(), c.wand ? 1u : 0u) << c.name;
  }
}

// A random clause tree over small doc sets with dyadic scores (exact in any order of
// addition), and the brute-force meaning of each node.
struct Node {
  std::vector<DocId> docs;  // leaf
  std::vector<float> scores;
  std::vector<std::pair<Occur, Node>> children;
  uint64_t minimum = 0;
  bool leaf = true;

  std::unique_ptr<Weight> weight() const {
    if (leaf) return make<VecWeight>(docs, scores);
    Clauses c;
    for (const auto& [o, n] : children) c.emplace_back(o, n.weight());
    return make<BooleanWeight<SumCombiner>>(std::move(c), minimum, true);
  }
  // Whether d matches and its score.
  std::optional<float> eval(DocId d) const {
    if (leaf) {
      // The binary search needs docs in ascending order, which random_node provides by visiting
      // documents from 0 upwards.
      auto it = std::lower_bound(docs.begin(), docs.end(), d);
      if (it == docs.end() || *it != d) return std::nullopt;
      return scores[it - docs.begin()];
    }
    if (children.empty()) return std::nullopt;
    float sum = 0.0f;
    size_t shoulds = 0, should_hits = 0, musts = 0;
    for (const auto& [o, n] : children) {
      auto s = n.eval(d);
      if (o == Occur::kMustNot && s) return std::nullopt;
      if (o == Occur::kMust) {
        ++musts;
        if (!s) return std::nullopt;
        sum += *s;
      }
      if (o == Occur::kShould) {
        ++shoulds;
        if (s) {
          ++should_hits;
          sum += *s;
        }
      }
    }
    if (shoulds < minimum) return std::nullopt;
    // Only MustNot children are left at this point, and they match nothing by themselves.
    if (musts == 0 && shoulds == 0) return std::nullopt;
    // With no Must child at least one Should has to match even if the minimum is 0: max(0, 1) = 1.
    // With a Must child and a minimum of 0 the bound is 0, and Should hits only add to the score.
    if (should_hits < std::max<uint64_t>(minimum, musts == 0 ? 1 : 0)) return std::nullopt;
    return sum;
  }
};

Node random_node(std::mt19937& rng, int depth, uint32_t max_doc) {
  Node n;
  // Depth 0 is always a leaf, which bounds the tree; above that, about one node in three is a leaf
  // too.
  if (depth == 0 || rng() % 3 == 0) {
    // A larger value makes a sparser leaf: 1 takes every document, 6 about one in six.
    const uint32_t density = 1 + rng() % 6;
    for (DocId d = 0; d < max_doc; ++d) {
      if (rng() % density == 0) {
        n.docs.push_back(d);
        // Multiples of 1/8 from 0.125 to 2, so float sums of this size are exact and the test can
        // compare scores for equality, whatever order the scorers add them in.
        n.scores.push_back(static_cast<float>(1 + rng() % 16) / 8.0f);
      }
    }
    return n;
  }
  n.leaf = false;
  // Between 0 and 4 children with a minimum of 0 to 2 chosen independently, so empty nodes and
  // minimums that cannot be met occur on purpose.
  const size_t k = rng() % 5;
  for (size_t i = 0; i < k; ++i) {
    Occur o = static_cast<Occur>(rng() % 3);
    n.children.emplace_back(o, random_node(rng, depth - 1, max_doc));
  }
  n.minimum = rng() % 3;
  return n;
}

TEST_F(BooleanWeightTest, RandomTreesMatchBruteForce) {
  // The fixed seed gives the same trees on every run, so a failing round can be reproduced.
  std::mt19937 rng(5);
  constexpr uint32_t kMaxDoc = 300;
  auto r = indexer::testing::fake_reader(kMaxDoc);
  for (int round = 0; round < 300; ++round) {
    Node root = random_node(rng, 3, kMaxDoc);
    // Makes the root a boolean node. If it was drawn as a leaf, its own documents are ignored and
    // it gets one Should child below. An empty root drawn with a minimum of 2 gets that child too
    // and then rightly matches nothing.
    root.leaf = false;
    if (root.children.empty())
      root.children.emplace_back(Occur::kShould, random_node(rng, 0, kMaxDoc));
    Matches want;
    // Prints a tree for failure messages: B1(0:L50 2:L10 ) is a node with minimum 1 and two leaves
    // of 50 and 10 documents, each after its Occur value. A std::function is used because the
    // lambda calls itself.
    std::function<std::string(const Node&)> show = [&](const Node& n) -> std::string {
      if (n.leaf) return "L" + std::to_string(n.docs.size());
      std::string t = "B" + std::to_string(n.minimum) + "(";
      for (const auto& [o, c] : n.children) t += std::to_string(int(o)) + ":" + show(c) + " ";
      return t + ")";
    };
    SCOPED_TRACE(show(root));
    for (DocId d = 0; d < kMaxDoc; ++d) {
      if (auto s = root.eval(d)) want.emplace_back(d, *s);
    }
    auto w = root.weight();
    // Has to come before want is sorted by rank further down, since for_each is compared in
    // document order.
    ASSERT_EQ(all_matches(*w, *r), want) << round;
    ASSERT_EQ(w->count(*r).value(), want.size()) << round;
    std::vector<DocId> ids;
    ASSERT_TRUE(w->for_each_no_score(
        *r, [&](std::span<const DocId> s) { ids.insert(ids.end(), s.begin(), s.end()); }));
    ASSERT_EQ(ids.size(), want.size()) << round;
    auto top = collector::TopDocs::with_limit(5).collect_segment(*w, 0, *r).value();
    std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
      return collector::comes_before<uint32_t>({x.second, x.first}, {y.second, y.first});
    });
    // A tree may match fewer than 5 documents, in which case all of them must be returned.
    ASSERT_EQ(top.size(), std::min<size_t>(5, want.size())) << round;
    for (size_t i = 0; i < top.size(); ++i) {
      ASSERT_EQ(top[i].second.doc_id, want[i].first) << round;
      ASSERT_EQ(top[i].first, want[i].second) << round;
    }
  }
}

TEST(BooleanQuery, MinimumDefaultsCloneAndDebugText) {
  std::vector<BooleanQuery::Clause> c;
  c.emplace_back(Occur::kShould, std::make_unique<AllQuery>());
  c.emplace_back(Occur::kShould, std::make_unique<EmptyQuery>());
  BooleanQuery q(std::move(c));
  EXPECT_EQ(q.minimum_number_should_match(), 1u);
  // Comparing the text covers the clauses, their order and the minimum in one go.
  EXPECT_EQ(q.box_clone()->fmt(), q.fmt());
  EXPECT_EQ(q.fmt(),
            "BooleanQuery { subqueries: [(Should, AllQuery), (Should, EmptyQuery)], "
            "minimum_number_should_match: 1 }");
  std::vector<BooleanQuery::Clause> d;
  d.emplace_back(Occur::kShould, std::make_unique<AllQuery>());
  d.emplace_back(Occur::kMustNot, std::make_unique<EmptyQuery>());
  // A single clause that is not Should is enough to bring the default down to 0.
  EXPECT_EQ(BooleanQuery(std::move(d)).minimum_number_should_match(), 0u);
}

}  // namespace
}  // namespace brennox::query
