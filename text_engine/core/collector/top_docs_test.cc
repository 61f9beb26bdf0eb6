/*
 * Runs TopDocs and TopNComputer on small score lists and compares what they keep with literal
 * results or with a full sort. VecWeight supplies given documents with given scores over a fake
 * reader, and the segment ordinal is just the number passed to collect_segment, so one reader can
 * serve as several segments. The merge tests feed the lists returned by collect_segment into
 * merge_segment_results. The random tests use fixed seeds, so that a failure can be repeated.
 */
#include "text_engine/core/collector/top_docs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "text_engine/core/indexer/fake_reader_test_util.h"
#include "text_engine/core/query/weights_test_util.h"

namespace brennox::collector {
namespace {

using common::DocAddress;
using query::DocId;
using query::testing::VecWeight;

// A weight that records the thresholds it is handed back.
class ThresholdLog final : public query::Weight {
 public:
  ThresholdLog(std::vector<DocId> docs, std::vector<float> scores)
      : inner_(std::move(docs), std::move(scores)) {}
  query::Result<query::BoxedScorer> scorer(const index::SegmentReader& r, float b) const override {
    return inner_.scorer(r, b);
  }
  query::Result<query::Explanation> explain(const index::SegmentReader& r, DocId d) const override {
    return inner_.explain(r, d);
  }
  query::Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                       query::PruningCallback callback) const override {
    // The starting threshold is logged first and then each value the callback returns, so the log
    // has one entry more than there were callbacks. The value is also passed on unchanged, which
    // leaves the inner weight's pruning as it would be without the log.
    thresholds.push_back(threshold);
    return inner_.for_each_pruning(threshold, reader, [&](DocId d, float s) {
      float t = callback(d, s);
      thresholds.push_back(t);
      return t;
    });
  }
  // Mutable because for_each_pruning is const and still has to record.
  mutable std::vector<float> thresholds;

 private:
  VecWeight inner_;
};

std::vector<float> scores_of(const TopDocsFruit& f) {
  std::vector<float> out;
  for (const auto& e : f) out.push_back(e.first);
  return out;
}

TEST(TopDocs, OneSegmentBestFirst) {
  auto reader_ptr = indexer::testing::fake_reader(10);
  const index::SegmentReader& reader = *reader_ptr;
  VecWeight w({0, 1, 2, 3, 4}, {5, 1, 4, 2, 3});
  // The ordinal 7 is copied into the addresses and not used to look anything up. With a limit of 3
  // the buffer has room for six entries, so five pushes never fill it and the cut to three happens
  // in into_sorted_vec.
  TopDocsFruit r = TopDocs::with_limit(3).collect_segment(w, 7, reader).value();
  EXPECT_EQ(r, (TopDocsFruit{{5.0f, {7, 0}}, {4.0f, {7, 2}}, {3.0f, {7, 4}}}));
}

TEST(TopDocs, EqualScoresSmallerDocThenSmallerSegmentFirst) {
  auto reader_ptr = indexer::testing::fake_reader(10);
  const index::SegmentReader& reader = *reader_ptr;
  VecWeight w({2, 5, 8}, {1, 1, 1});
  // The limit of 4 is more than the three documents of one segment, so the merged list must take
  // its last entry from the second segment.
  TopDocs td = TopDocs::with_limit(4);
  TopDocsFruit s0 = td.collect_segment(w, 0, reader).value();
  TopDocsFruit s1 = td.collect_segment(w, 1, reader).value();
  EXPECT_EQ(s0, (TopDocsFruit{{1.0f, {0, 2}}, {1.0f, {0, 5}}, {1.0f, {0, 8}}}));
  // Lists handed in reverse order still merge by address.
  TopDocsFruit m = td.merge_segment_results({s1, s0}).value();
  EXPECT_EQ(m, (TopDocsFruit{{1.0f, {0, 2}}, {1.0f, {0, 5}}, {1.0f, {0, 8}}, {1.0f, {1, 2}}}));
}

TEST(TopDocs, LimitOneSetsTheThresholdAtTheThirdPush) {
  auto reader_ptr = indexer::testing::fake_reader(10);
  const index::SegmentReader& reader = *reader_ptr;
  // With one result wanted the buffer holds two entries. The fourth push finds 3 and 2 in it,
  // drops 2 and only then appends 5, so the threshold returned is 2 although 5 is already held.
  ThresholdLog w({0, 1, 2, 3}, {1, 3, 2, 5});
  TopDocsFruit r = TopDocs::with_limit(1).collect_segment(w, 0, reader).value();
  EXPECT_EQ(r, (TopDocsFruit{{5.0f, {0, 3}}}));
  constexpr float L = std::numeric_limits<float>::lowest();
  // Start, after push 1, 2 (buffer of 2 full), 3 (truncation: best dropped is 1), 4.
  EXPECT_EQ(w.thresholds, (std::vector<float>{L, L, L, 1.0f, 2.0f}));
}

TEST(TopDocs, OffsetSkipsTheBestAcrossSegments) {
  auto reader_ptr = indexer::testing::fake_reader(10);
  const index::SegmentReader& reader = *reader_ptr;
  VecWeight a({0, 1}, {9, 7});
  VecWeight b({3, 4}, {8, 6});
  // Each segment keeps up to 2 + 1 = 3 entries. Merged they run 9, 8, 7, 6; the best three are 9,
  // 8, 7, and skipping one leaves 8 and 7.
  TopDocs td = TopDocs::with_limit(2).and_offset(1);
  TopDocsFruit m = td.merge_segment_results({td.collect_segment(a, 0, reader).value(),
                                             td.collect_segment(b, 1, reader).value()})
                       .value();
  EXPECT_EQ(m, (TopDocsFruit{{8.0f, {1, 3}}, {7.0f, {0, 1}}}));
}

TEST(TopDocs, DeletedDocumentsAreSkippedAndEmptySegmentsGiveNothing) {
  const std::vector<bool> alive = {true, false, true, false, false};
  auto reader_ptr = indexer::testing::fake_reader(5, &alive);
  const index::SegmentReader& reader = *reader_ptr;
  // The deleted documents 1 and 3 have the highest scores, so letting them in would displace both
  // expected results.
  VecWeight w({0, 1, 2, 3}, {1, 9, 2, 8});
  TopDocs td = TopDocs::with_limit(2);
  EXPECT_EQ(td.collect_segment(w, 0, reader).value(),
            (TopDocsFruit{{2.0f, {0, 2}}, {1.0f, {0, 0}}}));
  const std::vector<bool> none = {false, false, false, false};
  // The weight yields documents 0 to 3, so a segment of four keeps each of them in range of the
  // alive bitset.
  auto all_deleted = indexer::testing::fake_reader(4, &none);
  EXPECT_TRUE(td.collect_segment(w, 0, *all_deleted).value().empty());
  VecWeight nothing({});
  EXPECT_TRUE(td.collect_segment(nothing, 0, reader).value().empty());
  // With no entries the merge asks for a top_n of 0; the computer still reserves room for two and
  // returns an empty list.
  EXPECT_TRUE(td.merge_segment_results({{}, {}}).value().empty());
}

TEST(TopNComputer, ScoreEqualToTheThresholdIsKeptAndWinsOnDocument) {
  TopNComputer<uint32_t> c(1);
  c.push(3.0f, 10);
  c.push(2.0f, 11);
  c.push(1.0f, 12);  // truncation: threshold 2
  ASSERT_EQ(c.threshold(), 2.0f);
  c.push(1.5f, 0);  // below: dropped
  c.push(3.0f, 5);  // equal to the best, smaller document
  // The buffer now holds documents 10 and 5, both with score 3. The tie is settled by this last
  // cut to one entry, where the smaller document wins.
  auto v = std::move(c).into_sorted_vec();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].doc, 5u);
  TopNComputer<uint32_t> d(2);
  // These four pushes only fill the buffer. The fifth one cuts it to 3 and 2, and the best score
  // dropped, 1, becomes the threshold.
  for (uint32_t i = 0; i < 4; ++i) d.push(static_cast<float>(i), i);  // 3, 2 kept
  d.push(1.0f, 9);  // threshold is 1 (best dropped): an equal score is kept
  EXPECT_EQ(d.threshold(), 1.0f);
}

TEST(TopNComputer, NanIsOrderedConsistently) {
  // A total order: sorting and selection stay defined with NaN scores, which go last.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    TopNComputer<uint32_t> c(5);
    std::vector<float> all;
    for (uint32_t i = 0; i < 40; ++i) {
      // About a quarter of the scores are NaN and the others take six values, so both NaN handling
      // and ties are exercised.
      float s = (rng() % 4 == 0) ? nan : static_cast<float>(rng() % 6);
      c.push(s, i);
    }
    auto v = std::move(c).into_sorted_vec();
    ASSERT_EQ(v.size(), 5u);
    // Comparing neighbours is enough, because the order is transitive.
    for (size_t i = 1; i < v.size(); ++i) ASSERT_FALSE(comes_before(v[i], v[i - 1]));
  }
  EXPECT_TRUE(comes_before<uint32_t>({1.0f, 9}, {nan, 0}));
  // An entry must not come before itself; std::sort and std::nth_element have undefined behaviour
  // with a comparison that breaks this.
  EXPECT_FALSE(comes_before<uint32_t>({nan, 0}, {nan, 0}));
  EXPECT_TRUE(comes_before<uint32_t>({nan, 0}, {nan, 1}));
  EXPECT_TRUE(comes_before<uint32_t>({-0.0f, 1}, {0.0f, 2}));
}

// Pushes of special scores (NaN, both zeros, infinities, subnormals, ties) in random document
// order keep exactly the best entries of a full sort, with the same threshold after every push,
// for buffers truncated through integer keys and for larger ones.
TEST(TopNComputer, TruncationAgainstFullSort) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::lowest(),
                            1.0f,
                            -1.0f,
                            2.5f};
  std::mt19937 rng(11);
  // The sizes sit on both sides of the switch at 64 entries: 32 gives a buffer of exactly 64, the
  // largest cut through integer keys, while 40 gives 80 and takes the general path.
  for (size_t top_n : {1u, 3u, 10u, 32u, 40u}) {
    for (int round = 0; round < 30; ++round) {
      TopNComputer<uint32_t> c(top_n);
      std::vector<ComparableDoc<uint32_t>> all;
      std::vector<uint32_t> docs(300);
      // The multiplier and the modulus share no factor, so the 300 ids are distinct. Two entries
      // can then never tie completely, and the expected selection is unique.
      for (uint32_t i = 0; i < docs.size(); ++i) docs[i] = i * 7919u % 1000003u;
      std::shuffle(docs.begin(), docs.end(), rng);
      std::optional<float> threshold;
      for (uint32_t doc : docs) {
        const float s = specials[rng() % std::size(specials)];
        c.push(s, doc);
        // The model tests its threshold from before this push, as push does. A NaN threshold drops
        // nothing, since the comparison is false.
        if (threshold && s < *threshold) continue;  // dropped by the push
        if (all.size() == 2 * top_n) {
          // A full buffer is cut to its best top_n before the append; the best entry dropped
          // is the threshold.
          std::sort(all.begin(), all.end(), comes_before<uint32_t>);
          threshold = all[top_n].feature;
          all.resize(top_n);
        }
        all.push_back({s, doc});
        ASSERT_EQ(c.threshold().has_value(), threshold.has_value());
        if (threshold) {
          // Compared as bits because NaN is unequal to itself and the two zeros are equal: a plain
          // comparison would fail on the first and miss a swap of the second.
          ASSERT_EQ(std::bit_cast<uint32_t>(*c.threshold()), std::bit_cast<uint32_t>(*threshold));
        }
      }
      std::sort(all.begin(), all.end(), comes_before<uint32_t>);
      if (all.size() > top_n) all.resize(top_n);
      const auto got = std::move(c).into_sorted_vec();
      ASSERT_EQ(got.size(), all.size());
      for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(got[i].doc, all[i].doc) << "top_n " << top_n << " entry " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i].feature), std::bit_cast<uint32_t>(all[i].feature));
      }
    }
  }
}

TEST(TopDocs, RandomAgainstFullSort) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 1 + rng() % 300;
    const size_t limit = 1 + rng() % 20, offset = rng() % 5;
    std::vector<DocId> docs;
    std::vector<float> scores;
    for (uint32_t d = 0; d < n; ++d) {
      // Leaving out about a third of the ids makes a document's number differ from its place in
      // the list, so mixing up the two would show.
      if (rng() % 3 == 0) continue;
      docs.push_back(d);
      // Fifty possible scores in quarter steps, exact in a float, give frequent ties.
      scores.push_back(static_cast<float>(rng() % 50) / 4.0f);
    }
    VecWeight w(docs, scores);
    auto reader = indexer::testing::fake_reader(n);
    TopDocs td = TopDocs::with_limit(limit).and_offset(offset);
    // The same list is collected as segments 0 and 1, so each score occurs in both and the ordinal
    // has to break the tie.
    TopDocsFruit got = td.merge_segment_results({td.collect_segment(w, 0, *reader).value(),
                                                 td.collect_segment(w, 1, *reader).value()})
                           .value();
    std::vector<ComparableDoc<DocAddress>> all;
    for (uint32_t s = 0; s < 2; ++s) {
      for (size_t i = 0; i < docs.size(); ++i) all.push_back({scores[i], {s, docs[i]}});
    }
    std::sort(all.begin(), all.end(), comes_before<DocAddress>);
    TopDocsFruit want;
    // When the offset lies past the last entry the loop does not run, and an empty result is
    // expected.
    for (size_t i = offset; i < std::min(all.size(), offset + limit); ++i) {
      want.emplace_back(all[i].feature, all[i].doc);
    }
    ASSERT_EQ(got, want) << round;
  }
}

TEST(TopDocs, Refusals) {
  try {
    (void)TopDocs::with_limit(0);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Limit must be strictly greater than 0."),
              std::string::npos);
  }
  // A limit plus offset that overflows is refused, not wrapped around.
  TopDocs huge = TopDocs::with_limit(std::numeric_limits<size_t>::max()).and_offset(1);
  auto reader_ptr = indexer::testing::fake_reader(3);
  const index::SegmentReader& reader = *reader_ptr;
  VecWeight w({0});
  // The limit alone is valid and and_offset does not check the sum. The refusal comes from
  // top_n(), which collect_segment calls before it collects anything.
  EXPECT_THROW((void)huge.collect_segment(w, 0, reader), kovadb::AssertionFailure);
  // A very large limit keeps a buffer no larger than the segment.
  TopDocs big = TopDocs::with_limit(std::numeric_limits<size_t>::max() / 2);
  // top_n is cut to the segment's three documents, so the buffer reserves 2 x 3 = 6 entries.
  EXPECT_EQ(big.collect_segment(w, 0, reader).value(), (TopDocsFruit{{1.0f, {0, 0}}}));
  // The merge has no segment size to go by and caps top_n at the one entry handed in.
  EXPECT_EQ(scores_of(big.merge_segment_results({{{1.0f, {0, 0}}}}).value()),
            (std::vector<float>{1.0f}));
}

}  // namespace
}  // namespace brennox::collector
