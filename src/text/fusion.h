// Weighted reciprocal rank fusion: merges a vector ranking and a text ranking of record ids into
// one ranking by the positions of the ids in each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovadb::text {

// One ranking: (record id, value) pairs, best first. The value is the vector distance or the
// BM25 score; the fusion uses only the positions.
using Ranking = std::vector<std::pair<std::string, float>>;

// One fused hit with the raw values that each ranking carried for its id.
struct HybridResult {
  std::string id;
  // The id's value in the text ranking (its BM25 score); absent when the text ranking lacks it.
  std::optional<float> keyword_score;
  // The id's value in the vector ranking (its distance); absent when the vector ranking lacks it.
  std::optional<float> semantic_score;
  // The fused score.
  float score = 0.0f;
};

// Every pair at rank r (from 0) adds weight / (rrf_k + 1 + r) to its id's score, the weight being
// alpha for the vector ranking and 1 - alpha for the text ranking, with alpha clamped to [0, 1]
// (NaN stays NaN, and so do the scores). An id listed twice in a ranking gets both shares. The
// result is sorted by descending score (NaN first) and cut to k; the order among equal scores is
// not part of the contract. The denominator saturates at the largest u64, so every share of a
// finite weight is finite. Pure: any thread may call these; they never fail.
std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(
    Ranking vector_ranking, Ranking text_ranking, uint64_t k, uint64_t rrf_k, float alpha);

// The same fusion, each hit also carrying the value of the id's last pair in each ranking.
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(Ranking vector_ranking,
                                                                         Ranking text_ranking,
                                                                         uint64_t k, uint64_t rrf_k,
                                                                         float alpha);

}  // namespace kovadb::text
