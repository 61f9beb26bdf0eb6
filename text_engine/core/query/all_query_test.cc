/*
 * Checks matching, counting, scoring and explaining for the all, empty and boost queries on fake
 * segments, then float formatting and the score combiners. Weights come from a fixture with
 * scoring switched on or off. Its statistics object counts calls, and a count of 0 shows that
 * these queries work without statistics.
 */
#include "text_engine/core/query/all_query.h"

#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/fake_segment_test_util.h"
#include "text_engine/core/query/float_text.h"
#include "text_engine/core/query/score_combiner.h"

namespace brennox::query {
namespace {

// Member order matters: on and off are initialized from stats and schema, so those two have to be
// declared first.
struct Fixture {
  testing::FailingStats stats;
  schema::Schema schema;
  EnableScoring on = EnableScoring::enabled_from_statistics(stats, schema);
  EnableScoring off = EnableScoring::disabled_from_schema(schema);
};

// Falls back to the debug text for another kind of error, so a failed comparison shows what came
// instead.
std::string invalid_text(const BrennoxError& e) {
  const std::string* s = e.get_if<error::ErrorKind::kInvalidArgument>();
  return s ? *s : e.debug_string();
}

TEST(AllQuery, CountsAndYieldsEveryDocumentWithTheBoost) {
  Fixture f;
  index::SegmentReader five = testing::reader_of_size(5);
  auto w = AllQuery().weight(f.on);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*(*w)->count(five), 5u);
  auto s = (*w)->scorer(five, 1.5f);
  ASSERT_TRUE(s.has_value());
  std::vector<DocId> docs;
  // Reads doc() before the first advance(), because a new scorer already stands on its first
  // document.
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) {
    docs.push_back(d);
    EXPECT_EQ((*s)->score(), 1.5f);
  }
  EXPECT_EQ(docs, (std::vector<DocId>{0, 1, 2, 3, 4}));
  // Advancing past the end has to stay at the end.
  EXPECT_EQ((*s)->advance(), TERMINATED);

  // Two of five documents are deleted, which sends count through the bitset scan instead of the
  // max_doc shortcut.
  const std::vector<bool> alive = {true, false, true, false, true};
  EXPECT_EQ(*(*w)->count(testing::reader_of_size(5, &alive)), 3u);

  index::SegmentReader empty = testing::reader_of_size(0);
  auto e = (*w)->scorer(empty, 1.0f);
  // With no documents the scorer starts out terminated; document 0 must not appear.
  EXPECT_EQ((*e)->doc(), TERMINATED);
  EXPECT_EQ(*(*w)->count(empty), 0u);
  EXPECT_EQ(f.stats.calls, 0);
}

TEST(AllScorer, FillBufferAndCounts) {
  AllScorer s(100);
  std::array<DocId, docset::DOC_BUFFER_LEN> buf{};
  // The first call takes the direct path, as 0 + 64 < 100. The second starts at 64, where 128
  // exceeds 100, and returns the remaining 36.
  ASSERT_EQ(s.fill_buffer(buf), 64u);
  EXPECT_EQ(buf[0], 0u);
  EXPECT_EQ(buf[63], 63u);
  ASSERT_EQ(s.fill_buffer(buf), 36u);
  EXPECT_EQ(buf[0], 64u);
  EXPECT_EQ(buf[35], 99u);
  EXPECT_EQ(s.fill_buffer(buf), 0u);

  AllScorer t(130);
  EXPECT_EQ(t.seek(57), 57u);
  // Counting starts at the current document: 130 - 57 = 73. It also ends the scorer, so the repeat
  // gives 0.
  EXPECT_EQ(t.count_including_deleted(), 73u);
  EXPECT_EQ(t.doc(), TERMINATED);
  EXPECT_EQ(t.count_including_deleted(), 0u);
}

TEST(AllQuery, Explain) {
  AllWeight w;
  index::SegmentReader reader = testing::reader_of_size(5);
  auto ok = w.explain(reader, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->description(), "AllQuery");
  EXPECT_EQ(ok->value(), 1.0f);
  EXPECT_FALSE(ok->details().has_value());
  // 5 is the first id outside a segment of five documents.
  auto bad = w.explain(reader, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(invalid_text(bad.error()), "Document #(5) does not match");
}

TEST(EmptyQuery, MatchesNothing) {
  Fixture f;
  auto w = EmptyQuery().weight(f.on);
  index::SegmentReader reader = testing::reader_of_size(10);
  EXPECT_EQ(*(*w)->count(reader), 0u);
  // Document 3 lies inside the segment, yet the empty query refuses it with the same message as an
  // id out of range.
  EXPECT_EQ(invalid_text((*w)->explain(reader, 3).error()), "Document #(3) does not match");
  std::vector<size_t> calls;
  ASSERT_TRUE((*w)->for_each_no_score(
                      reader, [&](std::span<const DocId> ids) { calls.push_back(ids.size()); })
                  .has_value());
  // Exactly one call with no ids, as opposed to no call at all.
  EXPECT_EQ(calls, (std::vector<size_t>{0}));
  int called = 0;
  ASSERT_TRUE((*w)->for_each(reader, [&](DocId, float) { ++called; }).has_value());
  // A threshold of -1 lies below the empty scorer's 0, so a stray document would get past it and
  // reach the callback.
  ASSERT_TRUE((*w)->for_each_pruning(-1.0f, reader,
                                     [&](DocId, float) {
                                       ++called;
                                       return 0.0f;
                                     })
                  .has_value());
  EXPECT_EQ(called, 0);
  auto s = (*w)->scorer(reader, 2.0f);
  EXPECT_EQ((*s)->doc(), TERMINATED);
  EXPECT_EQ((*s)->size_hint(), 0u);
  // The boost of 2 has no effect on the zero score.
  EXPECT_EQ((*s)->score(), 0.0f);
}

TEST(BoostQuery, ScoresExplainsAndNests) {
  Fixture f;
  index::SegmentReader reader = testing::reader_of_size(3);
  BoostQuery twice(std::make_unique<AllQuery>(), 2.0f);
  auto w = twice.weight(f.on);
  auto s = (*w)->scorer(reader, 1.0f);
  EXPECT_EQ((*s)->score(), 2.0f);
  // The outer value is 1.0 * 2, and the unboosted explanation is kept as its single detail.
  auto e = (*w)->explain(reader, 1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "Boost x2 of ...");
  EXPECT_EQ(e->value(), 2.0f);
  ASSERT_EQ(e->details()->size(), 1u);
  EXPECT_EQ((*e->details())[0].description(), "AllQuery");
  // The inner weight's error arrives without a boost line around it.
  EXPECT_EQ(invalid_text((*w)->explain(reader, 3).error()), "Document #(3) does not match");

  BoostQuery nested(std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 3.0f), 2.0f);
  auto nw = nested.weight(f.on);
  // 2 and 3 multiply on the way down to the scorer: 1 * 2 * 3 = 6.
  EXPECT_EQ((*(*nw)->scorer(reader, 1.0f))->score(), 6.0f);
  std::vector<float> seen;
  ASSERT_TRUE((*nw)->for_each(reader, [&](DocId, float sc) { seen.push_back(sc); }).has_value());
  EXPECT_EQ(seen, (std::vector<float>{6.0f, 6.0f, 6.0f}));
  EXPECT_EQ(*(*nw)->count(reader), 3u);

  // Scoring disabled: the wrapped weight itself.
  auto off = twice.weight(f.off);
  // The cast would give null if a BoostWeight were still wrapped around the inner weight.
  EXPECT_NE(dynamic_cast<AllWeight*>(off->get()), nullptr);
  EXPECT_EQ(f.stats.calls, 0);
}

TEST(QueryDebugText, Table) {
  EXPECT_EQ(AllQuery().fmt(), "AllQuery");
  EXPECT_EQ(EmptyQuery().fmt(), "EmptyQuery");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 2.0f).fmt(), "Boost(query=AllQuery, boost=2)");
  // Prints the clone, so the test also covers copying the wrapped query and the factor.
  EXPECT_EQ(BoostQuery(std::make_unique<EmptyQuery>(), 0.5f).box_clone()->fmt(),
            "Boost(query=EmptyQuery, boost=0.5)");
  struct Row {
    float v;
    const char* text;
  };
  // Whole numbers print without a decimal point, and very large or small values are written out
  // without an exponent.
  const Row rows[] = {{0.5f, "0.5"},          {2.0f, "2"},          {0.1f, "0.1"}, {1.5f, "1.5"},
                      {1e10f, "10000000000"}, {1e-7f, "0.0000001"}, {-3.0f, "-3"}};
  for (const Row& r : rows) EXPECT_EQ(float_text(r.v), r.text);
}

TEST(ScoreCombiners, SumAndDoNothing) {
  testing::VecScorer a({1}, {1.5f});
  testing::VecScorer b({1}, {2.0f});
  SumCombiner sum;
  // Each update adds the score at the scorer's current document: 1.5 + 2.0 = 3.5.
  sum.update(a);
  sum.update(b);
  EXPECT_EQ(sum.score(), 3.5f);
  // Clearing returns the sum to 0, so the combiner can be used again for another document.
  sum.clear();
  EXPECT_EQ(sum.score(), 0.0f);

  DoNothingCombiner none;
  // Its score is 1 both before and after an update, and it does not ask the scorer for one, which
  // matters where scores are costly to compute.
  EXPECT_EQ(none.score(), 1.0f);
  none.update(a);
  EXPECT_EQ(none.score(), 1.0f);
  EXPECT_EQ(a.score_calls, 1u);  // only the sum asked for it
}

}  // namespace
}  // namespace brennox::query
