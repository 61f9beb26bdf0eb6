/*
 * Checks the policy's text form and the candidate lists it proposes, comparing whole lists so that
 * the order of candidates and of the segments in them counts too. Inputs are document and delete
 * counts turned into tracked metas whose ids derive from their position, and expected results name
 * those same positions.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/indexer/merge_policy.h"

namespace brennox::indexer {
namespace {

using index::SegmentId;

// Writes n big-endian into the last four bytes, so distinct positions get distinct ids: 258 ends
// in the bytes 1 and 2.
SegmentId id_of(uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[12] = static_cast<uint8_t>(n >> 24);
  bytes[13] = static_cast<uint8_t>(n >> 16);
  bytes[14] = static_cast<uint8_t>(n >> 8);
  bytes[15] = static_cast<uint8_t>(n);
  return SegmentId(bytes);
}

// max_doc includes the deleted documents: {1000, 600} leaves 400 live ones.
struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

// Segment i of the input gets id_of(i).
std::vector<index::SegmentMeta> metas_of(const index::SegmentMetaTracker& tracker,
                                         const std::vector<Seg>& segs) {
  std::vector<index::SegmentMeta> metas;
  for (uint32_t i = 0; i < segs.size(); ++i) {
    std::optional<index::DeleteMeta> deletes;
    if (segs[i].deleted > 0) deletes = index::DeleteMeta{segs[i].deleted, 1};
    metas.push_back(
        tracker.track(index::InnerSegmentMeta::create(id_of(i), segs[i].max_doc, deletes)));
  }
  return metas;
}

std::vector<Seg> repeat(Seg seg, size_t n) { return std::vector<Seg>(n, seg); }
std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Half-open: range(0, 8) gives the eight positions 0 to 7.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(LogMergePolicyTest, TextForm) {
  EXPECT_EQ(LogMergePolicy().fmt(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

TEST(LogMergePolicyTest, CandidatesTable) {
  struct Case {
    std::string name;
    std::vector<Seg> input;
    std::vector<std::vector<uint32_t>> expected;  // input positions per candidate
  };
  // These run with the default settings. A level opened by 100000 reaches down to 100000 / 2^0.75,
  // about 59460.4, so 59461 joins it and makes eight, while 59460 leaves levels of one and seven,
  // both too small. A count of 1000 is lifted to 10000, and 10000 * 2^0.75 is about 16817.9, which
  // puts 16817 and 16818 on opposite sides. The all-deleted segment is lifted likewise, yet sorts
  // first by its max_doc of 50000.
  const Case cases[] = {
      {"empty", {}, {}},
      {"exactly the limit of live documents takes part", repeat({10'000'005, 5}, 8), {range(0, 8)}},
      {"one above the limit is left out", repeat({10'000'001}, 8), {}},
      {"eight small segments", repeat({1000}, 8), {range(0, 8)}},
      {"seven small segments", repeat({1000}, 7), {}},
      {"nine small and one large", concat(repeat({1000}, 9), {{100'000}}), {range(0, 9)}},
      {"59461 joins the level of 100000", concat({{100'000}}, repeat({59'461}, 7)), {range(0, 8)}},
      {"59460 opens a new level", concat({{100'000}}, repeat({59'460}, 7)), {}},
      {"small segments join a level opened by 16817",
       concat({{16'817}}, repeat({1000}, 7)),
       {range(0, 8)}},
      {"small segments open a new level after 16818", concat({{16'818}}, repeat({1000}, 7)), {}},
      {"an all-deleted segment counts as small and its ratio is no reason",
       concat({{50'000, 50'000}}, repeat({1000}, 7)),
       {range(0, 8)}},
      {"an all-deleted segment alone", {{50'000, 50'000}}, {}},
      {"largest first, equal max_doc in input order",
       concat(repeat({1000}, 4), concat({{2000}}, repeat({1000}, 3))),
       {{4, 0, 1, 2, 3, 5, 6, 7}}},
      {"a level is never split", repeat({500}, 20), {range(0, 20)}},
  };
  LogMergePolicy policy;
  for (const Case& c : cases) {
    index::SegmentMetaTracker tracker;
    auto metas = metas_of(tracker, c.input);
    std::vector<MergeCandidate> expected;
    for (const auto& positions : c.expected) {
      MergeCandidate cand;
      for (uint32_t p : positions) cand.segment_ids.push_back(id_of(p));
      expected.push_back(cand);
    }
    EXPECT_EQ(policy.compute_merge_candidates(metas), expected) << c.name;
  }
}

// The large segment sits alone in its level and is not proposed. The two small ones share a level,
// and 600 / 1000 = 0.6 passes the limit of 0.5, so both are proposed although two is far below the
// minimum of eight; the ratio of 0.4 would not have been enough.
TEST(LogMergePolicyTest, DeletedRatioAboveLimitProposesItsLevel) {
  LogMergePolicy policy;
  policy.del_docs_ratio_before_merge = 0.5f;
  index::SegmentMetaTracker tracker;
  auto metas = metas_of(tracker, {{1'000'000}, {1000, 600}, {1000, 400}});
  EXPECT_EQ(policy.compute_merge_candidates(metas),
            (std::vector<MergeCandidate>{{{id_of(1), id_of(2)}}}));
  EXPECT_EQ(policy.fmt().substr(policy.fmt().find("del_docs")),
            "del_docs_ratio_before_merge: 0.5 }");
}

}  // namespace
}  // namespace brennox::indexer
