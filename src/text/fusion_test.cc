#include "src/text/fusion.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovadb::text {
namespace {

// Rankings whose values do not matter: every pair carries 1.0.
Ranking ids(std::vector<std::string> names) {
  Ranking r;
  for (std::string& n : names) r.emplace_back(std::move(n), 1.0f);
  return r;
}

// Fuses with both functions, checks that they agree on ids and scores (bit for bit) and that the
// result is best first, and returns the scores by id. Equal scores may come in any order, so the
// comparison goes by id.
std::map<std::string, float> fused_scores(const Ranking& vector_ranking,
                                          const Ranking& text_ranking, uint64_t k, uint64_t rrf_k,
                                          float alpha) {
  auto plain = weighted_reciprocal_rank_fusion(vector_ranking, text_ranking, k, rrf_k, alpha);
  auto with_sub =
      weighted_reciprocal_rank_fusion_with_subscores(vector_ranking, text_ranking, k, rrf_k, alpha);
  std::map<std::string, float> scores;
  EXPECT_EQ(plain.size(), with_sub.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && !std::isnan(plain[i].second)) {
      EXPECT_GE(plain[i - 1].second, plain[i].second) << "not best first at " << i;
    }
    EXPECT_TRUE(scores.emplace(plain[i].first, plain[i].second).second)
        << "id twice: " << plain[i].first;
  }
  for (const HybridResult& h : with_sub) {
    auto it = scores.find(h.id);
    if (it == scores.end()) {
      ADD_FAILURE() << "only with sub-scores: " << h.id;
      continue;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(it->second), std::bit_cast<uint32_t>(h.score)) << h.id;
  }
  return scores;
}

TEST(RankFusionTest, WorkedValuesAreBitExact) {
  struct Case {
    const char* name;
    Ranking vector_ranking;
    Ranking text_ranking;
    float alpha;
    std::map<std::string, float> expected;
  };
  const Case cases[] = {
      {"first in both", ids({"a"}), ids({"a"}), 0.5f, {{"a", 0.016393442f}}},
      {"second in both",
       ids({"x", "a"}),
       ids({"y", "a"}),
       0.5f,
       {{"a", 0.016129032f}, {"x", 0.008196721f}, {"y", 0.008196721f}}},
      // a is first and third, b third and first: exactly equal scores.
      {"first and third",
       ids({"a", "x", "b"}),
       ids({"b", "y", "a"}),
       0.5f,
       {{"a", 0.016133230f}, {"b", 0.016133230f}, {"x", 0.008064516f}, {"y", 0.008064516f}}},
      {"first in vector only", ids({"a"}), ids({}), 0.5f, {{"a", 0.008196721f}}},
      {"alpha 0.7", ids({"a"}), ids({"b"}), 0.7f, {{"a", 0.011475409f}, {"b", 0.004918033f}}},
      // (1 / 61) * 0.9 differs from 0.9 / 61 in f32, and the text weight is 1 - 0.9 in f32
      // (0.100000024), not 0.1.
      {"alpha 0.9", ids({"a"}), ids({"b"}), 0.9f, {{"a", 0.014754097f}, {"b", 0.00163934461f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fused_scores(c.vector_ranking, c.text_ranking, 100, 60, c.alpha);
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [id, score] : c.expected) {
      ASSERT_TRUE(got.count(id)) << id;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[id]), std::bit_cast<uint32_t>(score))
          << id << ": " << got[id] << " != " << score;
    }
  }
}

TEST(RankFusionTest, AlphaIsClampedAndWeighsTheSides) {
  const Ranking vector_ranking = ids({"v", "both"});
  const Ranking text_ranking = ids({"t", "both"});

  // alpha 1 ignores the text side and 0 the vector side, but keeps its ids with 0.0 after
  // every id of the other side.
  for (float alpha : {1.0f, 0.0f}) {
    SCOPED_TRACE(alpha);
    const std::string one_sided = alpha == 1.0f ? "t" : "v";
    auto hits = weighted_reciprocal_rank_fusion(vector_ranking, text_ranking, 10, 60, alpha);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[2].first, one_sided);
    EXPECT_EQ(std::bit_cast<uint32_t>(hits[2].second), 0u);  // +0.0
    EXPECT_GT(hits[1].second, 0.0f);
  }

  // Out-of-range alphas act as the nearest bound.
  for (auto [alpha, bound] : {std::pair{-0.5f, 0.0f}, {2.0f, 1.0f}, {-INFINITY, 0.0f}}) {
    SCOPED_TRACE(alpha);
    EXPECT_EQ(fused_scores(vector_ranking, text_ranking, 10, 60, alpha),
              fused_scores(vector_ranking, text_ranking, 10, 60, bound));
  }

  // An id at the same rank on both sides is worth one full share whatever alpha.
  for (float alpha : {0.0f, 0.3f, 0.5f, 0.9f, 1.0f}) {
    SCOPED_TRACE(alpha);
    EXPECT_FLOAT_EQ(fused_scores(vector_ranking, text_ranking, 10, 60, alpha)["both"],
                    1.0f / 62.0f);
  }

  // NaN stays NaN: every score is NaN and every id still comes back once.
  auto nan = fused_scores(vector_ranking, text_ranking, 10, 60, std::nanf(""));
  ASSERT_EQ(nan.size(), 3u);
  for (const auto& [id, score] : nan) EXPECT_TRUE(std::isnan(score)) << id;
}

TEST(RankFusionTest, RankConstantZeroGivesTheFullWeightAtRankZero) {
  auto scores = fused_scores(ids({"a", "b"}), ids({"c"}), 10, 0, 0.25f);
  EXPECT_EQ(scores["a"], 0.25f);
  EXPECT_EQ(scores["b"], 0.125f);
  EXPECT_EQ(scores["c"], 0.75f);
}

TEST(RankFusionTest, KeepsTheBestK) {
  // c: 0.5/61 + 0.5/63, then a: 0.5/61, then b: 0.5/62: all distinct.
  const Ranking vector_ranking = ids({"a", "b", "c"});
  const Ranking text_ranking = ids({"c"});
  struct Case {
    uint64_t k;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"c"}},
      {2, {"c", "a"}},
      {3, {"c", "a", "b"}},
      {1000, {"c", "a", "b"}},
      {std::numeric_limits<uint64_t>::max(), {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    auto plain = weighted_reciprocal_rank_fusion(vector_ranking, text_ranking, c.k, 60, 0.5f);
    auto with_sub =
        weighted_reciprocal_rank_fusion_with_subscores(vector_ranking, text_ranking, c.k, 60, 0.5f);
    std::vector<std::string> plain_ids, sub_ids;
    for (auto& h : plain) plain_ids.push_back(h.first);
    for (auto& h : with_sub) sub_ids.push_back(h.id);
    EXPECT_EQ(plain_ids, c.expected);
    EXPECT_EQ(sub_ids, c.expected);
  }
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 10, 60, 0.5f).empty());
  EXPECT_TRUE(weighted_reciprocal_rank_fusion_with_subscores({}, {}, 10, 60, 0.5f).empty());
}

TEST(RankFusionTest, SubScoresAreTheRawValuesOfEachSide) {
  // "a" is listed twice by the vector side: it gets both shares and the later distance.
  const Ranking vector_ranking = {{"a", 0.1f}, {"b", 0.2f}, {"a", 0.3f}};
  const Ranking text_ranking = {{"c", 7.5f}, {"b", 4.25f}};
  auto hits =
      weighted_reciprocal_rank_fusion_with_subscores(vector_ranking, text_ranking, 10, 60, 0.5f);
  ASSERT_EQ(hits.size(), 3u);
  std::map<std::string, HybridResult> by_id;
  for (HybridResult& h : hits) by_id[h.id] = h;

  EXPECT_EQ(by_id["a"].semantic_score, 0.3f);
  EXPECT_EQ(by_id["a"].keyword_score, std::nullopt);
  EXPECT_EQ(by_id["a"].score, (1.0f / 61.0f) * 0.5f + (1.0f / 63.0f) * 0.5f);
  EXPECT_EQ(by_id["b"].semantic_score, 0.2f);
  EXPECT_EQ(by_id["b"].keyword_score, 4.25f);
  EXPECT_EQ(by_id["c"].semantic_score, std::nullopt);
  EXPECT_EQ(by_id["c"].keyword_score, 7.5f);
}

TEST(RankFusionTest, HugeRankConstantGivesFiniteScores) {
  // Without saturation rrf_k + 1 + r wraps to r and the first share becomes 1 / 0.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (uint64_t rrf_k : {kMax, kMax - 1}) {
    SCOPED_TRACE(rrf_k);
    auto scores = fused_scores(ids({"a", "b", "c"}), ids({"b", "a"}), 10, rrf_k, 0.5f);
    ASSERT_EQ(scores.size(), 3u);
    for (const auto& [id, score] : scores) {
      EXPECT_TRUE(std::isfinite(score)) << id;
      EXPECT_GT(score, 0.0f) << id;
      EXPECT_LT(score, 1e-18f) << id;
    }
  }
}

}  // namespace
}  // namespace kovadb::text
