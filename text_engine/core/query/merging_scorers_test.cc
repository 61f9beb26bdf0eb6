/*
 * Checks the union, disjunction, intersection, exclusion, required-optional and boost scorers on
 * short lists whose results can be worked out by hand. Each test builds in-memory scorers, hands
 * them over to a combinator and walks the result with advance or seek. A freshly built combinator
 * already stands on its first match, so doc() is read before any advance. Movement is forward
 * only, which is why a test that needs an earlier position builds a new scorer. Scores are
 * compared exactly, because some cases pick floats whose sum depends on the order of addition.
 */
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/disjunction.h"
#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/intersection.h"

namespace brennox::query {
namespace {

using testing::drain;
using testing::vec_scorer;
using testing::VecScorer;

// Takes the scorers by value and moves them in, since an initializer list could not hold move-only
// pointers. The comma fold pushes them in argument order, and the tests that depend on visit order
// rely on that.
template <typename... S>
std::vector<BoxedScorer> boxed(S... s) {
  std::vector<BoxedScorer> v;
  (v.push_back(std::move(s)), ...);
  return v;
}

TEST(BufferedUnion, EmptyAndExhaustedInputs) {
  auto none = BufferedUnionScorer<BoxedScorer, SumCombiner>::build({});
  EXPECT_EQ(none->doc(), TERMINATED);
  EXPECT_EQ(none->size_hint(), 0u);
  // Sub-scorers that are present but already at their end must give the same result as having
  // none.
  auto exhausted =
      BufferedUnionScorer<BoxedScorer, SumCombiner>::build(boxed(vec_scorer({}), vec_scorer({})));
  EXPECT_EQ(exhausted->doc(), TERMINATED);
  EXPECT_EQ(exhausted->size_hint(), 0u);
  EXPECT_EQ(exhausted->count_including_deleted(), 0u);
}

TEST(BufferedUnion, WindowsJumpOverEmptyRanges) {
  // The first window starts at 5 and is 4096 ids long, so 100000 lies outside it and needs a
  // second window, which starts right there.
  auto u = BufferedUnionScorer<BoxedScorer, DoNothingCombiner>::build(
      boxed(vec_scorer({100000}), vec_scorer({5})));
  EXPECT_EQ(u->doc(), 5u);
  EXPECT_EQ(u->score(), 1.0f);
  // The hint is an estimate, not a count: it is 1 here although two documents come out.
  EXPECT_EQ(u->size_hint(), 1u);
  EXPECT_EQ(u->advance(), 100000u);
  EXPECT_EQ(u->advance(), TERMINATED);
  EXPECT_EQ(u->advance(), TERMINATED);
}

TEST(BufferedUnion, SharedDocumentComesOnceWithItsSumInVisitOrder) {
  // Visit order: a, b, c; when b runs out it leaves, and later windows visit a, c.
  auto u = BufferedUnionScorer<BoxedScorer, SumCombiner>::build(
      boxed(vec_scorer({1, 7, 9000}, {0.1f, 0.2f, 0.3f}), vec_scorer({7}, {1e8f}),
            vec_scorer({7, 9000}, {-1e8f, 0.7f})));
  EXPECT_EQ(u->doc(), 1u);
  EXPECT_EQ(u->score(), 0.0f + 0.1f);
  EXPECT_EQ(u->advance(), 7u);
  // Neighbouring floats near 1e8 are 8 apart, so adding 0.2 leaves 1e8 unchanged and the last term
  // cancels it to 0. Adding the two large values first would keep 0.2.
  EXPECT_EQ(u->score(), ((0.0f + 0.2f) + 1e8f) + -1e8f);  // 0, not 0.2
  EXPECT_EQ(u->advance(), 9000u);
  EXPECT_EQ(u->score(), (0.0f + 0.3f) + 0.7f);
  EXPECT_EQ(u->advance(), TERMINATED);
}

// Damaged postings can go backwards; the union hands their documents out as they come and
// never marks outside its window.
TEST(BufferedUnion, DocumentsGoingBackwardsStayInsideTheWindow) {
  auto u = BufferedUnionScorer<BoxedScorer, SumCombiner>::build(
      boxed(vec_scorer({10, 20}), vec_scorer({5000, 3})));
  std::vector<DocId> docs;
  for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) docs.push_back(d);
  EXPECT_EQ(docs, (std::vector<DocId>{10, 20, 5000, 3}));
}

TEST(BufferedUnion, Seeks) {
  auto make = [] {
    return BufferedUnionScorer<BoxedScorer, SumCombiner>::build(
        boxed(vec_scorer({2, 10, 100, 3000, 5000, 90000}, {1, 1, 1, 1, 1, 1}),
              vec_scorer({10, 130, 5000, 5001}, {2, 2, 2, 2})));
  };
  auto u = make();
  EXPECT_EQ(u->seek(0), 2u);  // at or below the current document: unchanged
  EXPECT_EQ(u->seek(2), 2u);
  // Document 10 had a sum of 3 from both lists. The score of 1 at 100, which only the first list
  // holds, shows that none of it leaks forward.
  EXPECT_EQ(u->seek(11), 100u);  // inside the window; 10 and its score are dropped
  EXPECT_EQ(u->score(), 1.0f);
  EXPECT_EQ(u->seek(130), 130u);
  EXPECT_EQ(u->score(), 2.0f);
  // The distance 4098 - 2 equals the window length, so this is the first target outside. Both
  // lists hold 5000, giving 1 + 2 = 3.
  EXPECT_EQ(u->seek(4098), 5000u);  // beyond the window [2, 4098): sub-scorers are sought
  EXPECT_EQ(u->score(), 3.0f);
  EXPECT_EQ(u->seek(5001), 5001u);
  EXPECT_EQ(u->seek(80000), 90000u);
  EXPECT_EQ(u->seek(90001), TERMINATED);

  u = make();
  EXPECT_EQ(u->seek(3000), 3000u);
  EXPECT_EQ(u->count_including_deleted(), 4u);  // 3000, 5000, 5001, 90000
  u = make();
  EXPECT_EQ(u->seek(4097), 5000u);  // the last id of the window: drained, then refilled
  EXPECT_EQ(u->score(), 3.0f);
}

TEST(BufferedUnion, CountIncludingDeleted) {
  auto u = BufferedUnionScorer<BoxedScorer, DoNothingCombiner>::build(
      boxed(vec_scorer({1, 2, 3, 70000}), vec_scorer({2, 3, 4, 70000, 200000})));
  EXPECT_EQ(u->advance(), 2u);
  // The current document counts and the one already passed does not. Ids found in both lists count
  // once: six distinct ids less the passed 1 leave 5.
  EXPECT_EQ(u->count_including_deleted(), 5u);  // 2, 3, 4, 70000, 200000
}

TEST(Disjunction, MinimumMatches) {
  auto make = [](size_t m) {
    return std::make_unique<Disjunction<SumCombiner>>(
        boxed(vec_scorer({1, 3, 5}, {1, 2, 4}), vec_scorer({3, 4}, {8, 16}), vec_scorer({5}, {32})),
        SumCombiner{}, m);
  };
  // Document 3 is in the first two lists (2 + 8 = 10) and 5 in the first and third (4 + 32 = 36);
  // 1 and 4 have one match each and are skipped.
  auto d = make(2);
  EXPECT_EQ(d->doc(), 3u);
  EXPECT_EQ(d->score(), 10.0f);
  EXPECT_EQ(d->advance(), 5u);
  EXPECT_EQ(d->score(), 36.0f);
  EXPECT_EQ(d->advance(), TERMINATED);
  EXPECT_EQ(d->advance(), TERMINATED);

  EXPECT_EQ(drain(*make(1)), (std::vector<DocId>{1, 3, 4, 5}));
  EXPECT_EQ(drain(*make(3)), (std::vector<DocId>{}));
  EXPECT_EQ(drain(*make(0)), (std::vector<DocId>{1, 3, 4, 5}));  // a minimum of 0 acts as 1
  // More required than sub-scorers: TERMINATED at once, nothing moved.
  auto a = vec_scorer({1, 2});
  // Ownership moves into the disjunction below, so this pointer is good only while that object
  // lives.
  VecScorer* raw = a.get();
  Disjunction<DoNothingCombiner> none(boxed(std::move(a)), {}, 2);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(raw->doc(), 1u);
}

TEST(Intersection, SparsestDrivesAndScoresAddInSizeOrder) {
  auto s = intersect_scorers(
      boxed(vec_scorer({1, 4, 7, 9}, {1e8f, 1e8f, 1e8f, 1e8f}), vec_scorer({4, 9}, {0.5f, 0.5f}),
            vec_scorer({2, 4, 8, 9, 12}, {-1e8f, -1e8f, -1e8f, -1e8f, -1e8f})));
  auto* in = downcast_mut<Intersection<BoxedScorer>>(*s);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->first()->size_hint(), 2u);
  EXPECT_EQ(in->second()->size_hint(), 4u);
  EXPECT_EQ(s->size_hint(), 2u);
  EXPECT_EQ(s->doc(), 4u);
  // The lists are added by ascending size: 2, 4, then 5 documents. Here 0.5 is lost in 1e8 and the
  // result is 0, whereas adding the two larger lists first would leave 0.5.
  EXPECT_EQ(s->score(), (0.5f + 1e8f) + -1e8f);
  EXPECT_EQ(s->advance(), 9u);
  EXPECT_EQ(s->advance(), TERMINATED);

  EXPECT_NE(downcast_ref<EmptyScorer>(*intersect_scorers({})), nullptr);
  auto only = vec_scorer({3});
  Scorer* only_raw = only.get();
  // A single input is handed back itself, not wrapped, so the pointers match.
  EXPECT_EQ(intersect_scorers(boxed(std::move(only))).get(), only_raw);
  // Both lists have documents but share none, and that is found while building: the result is an
  // EmptyScorer, not an intersection that has ended.
  EXPECT_NE(
      downcast_ref<EmptyScorer>(*intersect_scorers(boxed(vec_scorer({1, 3}), vec_scorer({2, 4})))),
      nullptr);

  // Seek aligns every sub-scorer again.
  auto t = intersect_scorers(boxed(vec_scorer({1, 5, 8, 20, 30}), vec_scorer({5, 8, 20, 30}),
                                   vec_scorer({1, 5, 20, 30, 40})));
  EXPECT_EQ(t->doc(), 5u);
  // The first two lists agree on 8, but the third lacks it, so the search goes on to 20.
  EXPECT_EQ(t->seek(6), 20u);
  EXPECT_EQ(t->seek(31), TERMINATED);
}

// A doc set without scores, as postings are.
class PlainDocs final : public docset::DocSet {
 public:
  explicit PlainDocs(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  // Calling this again after the end keeps raising the position, which stays past the size, so the
  // answer remains TERMINATED.
  DocId advance() override { return ++pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  // Gives the full length, not what remains, so it does not shrink as the set advances.
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  size_t pos_ = 0;
};

TEST(Intersection, OverPlainDocSetsHeldByValue) {
  std::vector<PlainDocs> sets;
  sets.emplace_back(std::vector<DocId>{1, 2, 3, 8, 13, 21});
  sets.emplace_back(std::vector<DocId>{2, 3, 5, 8, 13});
  sets.emplace_back(std::vector<DocId>{0, 3, 8, 9, 13, 14, 21});
  auto in = Intersection<PlainDocs>::build(std::move(sets));
  // The hint comes from the smallest set, which has five documents; only three of them are in all
  // the sets.
  EXPECT_EQ(in.size_hint(), 5u);
  EXPECT_EQ(drain(in), (std::vector<DocId>{3, 8, 13}));
}

TEST(Exclude, DropsExcludedAndNeverSeeksBackwards) {
  Exclude<BoxedScorer, BoxedScorer> e(vec_scorer({1, 2, 3, 5}), vec_scorer({1, 3, 4}));
  EXPECT_EQ(drain(e), (std::vector<DocId>{2, 5}));

  // The excluded scorer already stands on 3: 1 is reported, 3 is not.
  auto ex = vec_scorer({1, 3});
  ex->seek(3);
  Exclude<BoxedScorer, BoxedScorer> f(vec_scorer({1, 2, 3, 6, 7}), std::move(ex));
  EXPECT_EQ(drain(f), (std::vector<DocId>{1, 2, 6, 7}));
  Exclude<BoxedScorer, BoxedScorer> g(vec_scorer({2, 3, 4, 6, 7}), vec_scorer({4, 6}));
  // The target 4 is excluded and so is the next candidate, 6, so a seek may land well past its
  // target.
  EXPECT_EQ(g.seek(4), 7u);
}

TEST(RequiredOptional, AddsOptionalScoreOnceAndCachesIt) {
  auto opt = vec_scorer({3}, {0.25f});
  VecScorer* opt_raw = opt.get();
  RequiredOptionalScorer<BoxedScorer, BoxedScorer, SumCombiner> r(vec_scorer({2, 3}, {1.0f, 2.0f}),
                                                                  std::move(opt));
  EXPECT_EQ(r.doc(), 2u);
  // The optional scorer stands on 3, beyond 2, so it adds nothing here.
  EXPECT_EQ(r.score(), 1.0f);
  EXPECT_EQ(r.advance(), 3u);
  EXPECT_EQ(r.score(), 2.25f);
  // The counters are saved after the first score at 3; a repeated call must leave both unchanged,
  // which proves the sum was cached.
  size_t seeks = opt_raw->seeks, scores = opt_raw->score_calls;
  EXPECT_EQ(r.score(), 2.25f);
  EXPECT_EQ(opt_raw->seeks, seeks);
  EXPECT_EQ(opt_raw->score_calls, scores);
  EXPECT_EQ(r.advance(), TERMINATED);

  auto opt2 = vec_scorer({1, 2, 3});
  VecScorer* opt2_raw = opt2.get();
  RequiredOptionalScorer<BoxedScorer, BoxedScorer, DoNothingCombiner> n(vec_scorer({2, 3}, {5, 5}),
                                                                        std::move(opt2));
  EXPECT_EQ(n.advance(), 3u);  // never scored: the optional scorer stays put
  EXPECT_EQ(opt2_raw->doc(), 1u);
  // With this combiner the score is 1 whatever the inputs hold, here 5. Asking for it still moves
  // the optional scorer up to 3, but never reads its score.
  EXPECT_EQ(n.score(), 1.0f);
  EXPECT_EQ(opt2_raw->doc(), 3u);
  EXPECT_EQ(opt2_raw->score_calls, 0u);
}

TEST(BoostScorer, ForwardsAndMultiplies) {
  BoostScorer<BoxedScorer> b(vec_scorer({4, 9}, {1.5f, 2.0f}), 2.0f);
  EXPECT_EQ(b.doc(), 4u);
  EXPECT_EQ(b.score(), 3.0f);
  // Movement and the size hint pass straight through; only the score is multiplied, 2.0 * 2.0 =
  // 4.0 at document 9.
  EXPECT_EQ(b.seek(5), 9u);
  EXPECT_EQ(b.score(), 4.0f);
  EXPECT_EQ(b.size_hint(), 2u);
}

}  // namespace
}  // namespace brennox::query
