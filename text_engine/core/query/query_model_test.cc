#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/fake_segment_test_util.h"
#include "text_engine/core/query/query.h"
#include "text_engine/core/query/weights_test_util.h"

namespace brennox::query {
namespace {

using testing::vec_scorer;
using testing::VecScorer;
using testing::VecWeight;

// Gives multiples of 3, so an id differs from its index after the first: n = 4 yields 0, 3, 6, 9.
std::vector<DocId> iota_docs(uint32_t n) {
  std::vector<DocId> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i * 3;
  return v;
}

// A weight whose scorer cannot be built.
class BrokenWeight final : public Weight {
 public:
  // Fails before any document exists, so each default has to pass this error on without calling
  // back.
  Result<BoxedScorer> scorer(const index::SegmentReader&, float) const override {
    return kovadb::unexpected(BrennoxError::system_error("postings unreadable"));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return kovadb::unexpected(does_not_match(doc));
  }
};

TEST(WeightDefaults, ScorerErrorEndsEveryVisitBeforeAnyCallback) {
  BrokenWeight w;
  index::SegmentReader reader = testing::reader_of_size(10);
  int calls = 0;
  auto is_the_error = [](const BrennoxError& e) {
    // get_if gives null for another kind of error, so both the kind and the text must survive the
    // trip through the defaults.
    const std::string* s = e.get_if<error::ErrorKind::kSystemError>();
    return s != nullptr && *s == "postings unreadable";
  };
  EXPECT_TRUE(is_the_error(w.count(reader).error()));
  EXPECT_TRUE(is_the_error(w.for_each(reader, [&](DocId, float) { ++calls; }).error()));
  EXPECT_TRUE(
      is_the_error(w.for_each_no_score(reader, [&](std::span<const DocId>) { ++calls; }).error()));
  EXPECT_TRUE(is_the_error(w.for_each_pruning(0.0f, reader, [&](DocId, float) {
                              ++calls;
                              return 0.0f;
                            }).error()));
  EXPECT_EQ(calls, 0);
}

TEST(DocSetDefaults, FillBufferOnTerminatedGivesZeroAndStays) {
  VecScorer s({});
  std::array<DocId, docset::DOC_BUFFER_LEN> buf{};
  EXPECT_EQ(s.fill_buffer(buf), 0u);
  EXPECT_EQ(s.doc(), TERMINATED);
  // Pins the end marker at 2^31 - 1, above the ids used in these tests.
  EXPECT_EQ(TERMINATED, 2147483647u);
}

TEST(WeightDefaults, ForEachNoScoreCallPattern) {
  struct Case {
    uint32_t n;
    std::vector<size_t> calls;
  };
  // A batch holds 64 ids and a short one ends the visit. So 65 ids take two calls, 64 need a
  // second, empty call to learn that nothing is left, and an empty result still makes one call.
  const Case cases[] = {{0, {0}},      {1, {1}},      {63, {63}},
                        {64, {64, 0}}, {65, {64, 1}}, {128, {64, 64, 0}}};
  index::SegmentReader reader = testing::reader_of_size(1000);
  for (const Case& c : cases) {
    VecWeight w(iota_docs(c.n));
    std::vector<size_t> calls;
    std::vector<DocId> seen;
    ASSERT_TRUE(w.for_each_no_score(reader, [&](std::span<const DocId> ids) {
                   calls.push_back(ids.size());
                   // The span points into a buffer that the next batch overwrites, so the ids are
                   // copied out.
                   seen.insert(seen.end(), ids.begin(), ids.end());
                 }).has_value());
    EXPECT_EQ(calls, c.calls) << c.n;
    EXPECT_EQ(seen, iota_docs(c.n)) << c.n;
  }
}

TEST(WeightDefaults, ForEachPruningOffersOnlyScoresAboveThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  index::SegmentReader reader = testing::reader_of_size(10);
  // Against a threshold of 2.0, document 1 is below, document 2 is equal and so not offered, and
  // the NaN of document 4 compares false. That leaves documents 3 and 5.
  VecWeight w({1, 2, 3, 4, 5}, {1.0f, 2.0f, 3.0f, nan, 2.5f});
  std::vector<std::pair<DocId, float>> offered;
  ASSERT_TRUE(w.for_each_pruning(2.0f, reader, [&](DocId d, float s) {
                 offered.emplace_back(d, s);
                 // Returning the same threshold keeps it from rising to 3.0, which would shut out
                 // document 5.
                 return 2.0f;
               }).has_value());
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], std::make_pair(DocId{3}, 3.0f));
  EXPECT_EQ(offered[1], std::make_pair(DocId{5}, 2.5f));

  // The callback's result becomes the threshold.
  offered.clear();
  // The threshold climbs from 0 to 1, 2 and 3 as each score is returned. NaN then fails the
  // comparison and 2.5 is below 3, so documents 4 and 5 are dropped.
  ASSERT_TRUE(w.for_each_pruning(0.0f, reader, [&](DocId d, float s) {
                 offered.emplace_back(d, s);
                 return s;
               }).has_value());
  std::vector<DocId> docs;
  for (auto& [d, s] : offered) docs.push_back(d);
  EXPECT_EQ(docs, (std::vector<DocId>{1, 2, 3}));

  // The plain visit has no threshold and so reaches document 4 too, NaN score included.
  std::vector<DocId> all;
  ASSERT_TRUE(w.for_each(reader, [&](DocId d, float) { all.push_back(d); }).has_value());
  EXPECT_EQ(all, (std::vector<DocId>{1, 2, 3, 4, 5}));
}

TEST(WeightDefaults, CountWithAndWithoutAliveSet) {
  VecWeight w({0, 2, 3, 5, 7});
  index::SegmentReader no_deletes = testing::reader_of_size(8);
  EXPECT_EQ(*w.count(no_deletes), 5u);
  // Indexed by document id. Two of the five matches are marked false, which leaves 3.
  const std::vector<bool> alive = {true, true, false, true, true, false, true, true};
  index::SegmentReader with_deletes = testing::reader_of_size(8, &alive);
  EXPECT_EQ(*w.count(with_deletes), 3u);  // 2 and 5 are deleted
}

TEST(QueryDefaults, CountAddsSegmentsAndExplainChecksTheOrdinal) {
  // Document 0 of the second segment is deleted, so the three segments add 5, 2 and 0 to the total
  // of 7.
  const std::vector<bool> alive = {false, true, true};
  index::Index idx = index::testing::ram_index();
  core::Searcher searcher = testing::searcher_of(
      idx, {testing::reader_of_size(idx, 5), testing::reader_of_size(idx, 3, &alive),
            testing::reader_of_size(idx, 0)});
  AllQuery all;
  EXPECT_EQ(*all.count(searcher), 7u);
  EXPECT_EQ(*EmptyQuery().count(searcher), 0u);

  auto e = all.explain(searcher, common::DocAddress{1, 2});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "AllQuery");
  // Ordinal 3 equals the number of segments and is the first one out of range.
  auto bad = all.explain(searcher, common::DocAddress{3, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), error::ErrorKind::kInvalidArgument);
  // The ordinal is valid here, but document 3 is one past the last of segment 1, so the error
  // comes from the weight rather than from the ordinal check.
  auto past = all.explain(searcher, common::DocAddress{1, 3});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(*past.error().get_if<error::ErrorKind::kInvalidArgument>(),
            "Document #(3) does not match");
}

TEST(EnableScoring, Variants) {
  index::Index idx = index::testing::ram_index();
  core::Searcher searcher = testing::searcher_of(idx, {});
  schema::Schema schema;
  EnableScoring on = EnableScoring::enabled_from_searcher(searcher);
  EXPECT_TRUE(on.is_scoring_enabled());
  // Addresses are compared, which shows that the settings refer to the searcher itself and not to
  // a copy.
  EXPECT_EQ(&on.statistics_provider(), &searcher);
  EXPECT_EQ(&on.schema(), &searcher.schema());
  EXPECT_EQ(on.searcher(), &searcher);

  EnableScoring off = EnableScoring::disabled_from_searcher(searcher);
  EXPECT_FALSE(off.is_scoring_enabled());
  EXPECT_EQ(off.searcher(), &searcher);
  EXPECT_EQ(&off.schema(), &searcher.schema());

  EnableScoring off_schema = EnableScoring::disabled_from_schema(schema);
  EXPECT_FALSE(off_schema.is_scoring_enabled());
  EXPECT_EQ(off_schema.searcher(), nullptr);
  EXPECT_EQ(&off_schema.schema(), &schema);
  // The statistics pointer is null in this variant, so the call must throw instead of returning a
  // reference.
  EXPECT_THROW(off_schema.statistics_provider(), kovadb::AssertionFailure);
}

TEST(TypeIdentity, DowncastsRecoverTheConcreteType) {
  std::unique_ptr<Query> q = std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 2.0f);
  EXPECT_NE(downcast_ref<BoostQuery>(*q), nullptr);
  // The cast looks at the outer type alone; the wrapped query has to be reached through query()
  // first.
  EXPECT_EQ(downcast_ref<AllQuery>(*q), nullptr);
  EXPECT_NE(downcast_ref<AllQuery>(downcast_ref<BoostQuery>(*q)->query()), nullptr);
  std::unique_ptr<Query> clone = q->box_clone();
  // The debug text serves as the measure of equality between the clone and its source.
  EXPECT_EQ(clone->fmt(), q->fmt());

  BoxedScorer s = vec_scorer({1});
  // The pointer is taken by reference: a mismatch leaves the scorer with s, while the matching
  // cast below moves it out and leaves s null.
  EXPECT_EQ(downcast_owned<EmptyScorer>(s), nullptr);
  ASSERT_NE(s, nullptr);  // handed back unchanged
  std::unique_ptr<VecScorer> v = downcast_owned<VecScorer>(s);
  EXPECT_NE(v, nullptr);
  EXPECT_EQ(s, nullptr);
  std::shared_ptr<Query> shared = std::make_shared<EmptyQuery>();
  EXPECT_NE(downcast_shared<EmptyQuery>(shared), nullptr);
  EXPECT_EQ(downcast_shared<AllQuery>(shared), nullptr);
}

}  // namespace
}  // namespace brennox::query
