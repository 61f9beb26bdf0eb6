#include "src/text/fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_map.h>

namespace kovadb::text {
namespace {

// Accumulated state of one distinct id. `id` points into one of the rankings, which the fusion
// owns until it moves the id out into the result.
struct Fused {
  std::string* id;
  float score;
  std::optional<float> semantic_score;
  std::optional<float> keyword_score;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// 1 / (rrf_k + 1 + rank) in f32: the denominator summed in u64 (saturating), rounded to the
// nearest f32, then divided into 1.
float reciprocal_rank(uint64_t rrf_k, size_t rank) {
  const uint64_t denominator = saturating_add(saturating_add(rrf_k, 1), rank);
  return 1.0f / static_cast<float>(denominator);
}

// Key whose signed integer order is the IEEE 754 total order of the float: -NaN < -inf < ...
// < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float v) {
  int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The distinct ids with their fused scores and last values per side, best first, at most k.
// Ids keep the order of their first appearance (vector ranking first) among equal scores.
std::vector<Fused> fuse(Ranking& vector_ranking, Ranking& text_ranking, uint64_t k, uint64_t rrf_k,
                        float alpha) {
  float a = alpha;
  if (a < 0.0f) a = 0.0f;
  if (a > 1.0f) a = 1.0f;
  const float vector_weight = a;
  const float text_weight = 1.0f - a;

  std::vector<Fused> fused;
  fused.reserve(vector_ranking.size() + text_ranking.size());
  absl::flat_hash_map<std::string_view, size_t> index_of;
  index_of.reserve(vector_ranking.size() + text_ranking.size());

  auto entry = [&](std::string& id) -> Fused& {
    auto [it, inserted] = index_of.try_emplace(std::string_view(id), fused.size());
    if (inserted) fused.push_back(Fused{&id, 0.0f, std::nullopt, std::nullopt});
    return fused[it->second];
  };
  // Every vector share is added before any text share.
  for (size_t r = 0; r < vector_ranking.size(); ++r) {
    Fused& f = entry(vector_ranking[r].first);
    f.score += reciprocal_rank(rrf_k, r) * vector_weight;
    f.semantic_score = vector_ranking[r].second;
  }
  for (size_t r = 0; r < text_ranking.size(); ++r) {
    Fused& f = entry(text_ranking[r].first);
    f.score += reciprocal_rank(rrf_k, r) * text_weight;
    f.keyword_score = text_ranking[r].second;
  }

  std::stable_sort(fused.begin(), fused.end(), [](const Fused& x, const Fused& y) {
    return total_order_key(x.score) > total_order_key(y.score);
  });
  if (k < fused.size()) fused.resize(static_cast<size_t>(k));
  return fused;
}

}  // namespace

std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(
    Ranking vector_ranking, Ranking text_ranking, uint64_t k, uint64_t rrf_k, float alpha) {
  std::vector<Fused> fused = fuse(vector_ranking, text_ranking, k, rrf_k, alpha);
  std::vector<std::pair<std::string, float>> out;
  out.reserve(fused.size());
  for (Fused& f : fused) out.emplace_back(std::move(*f.id), f.score);
  return out;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(Ranking vector_ranking,
                                                                         Ranking text_ranking,
                                                                         uint64_t k, uint64_t rrf_k,
                                                                         float alpha) {
  std::vector<Fused> fused = fuse(vector_ranking, text_ranking, k, rrf_k, alpha);
  std::vector<HybridResult> out;
  out.reserve(fused.size());
  for (Fused& f : fused) {
    out.push_back(HybridResult{std::move(*f.id), f.keyword_score, f.semantic_score, f.score});
  }
  return out;
}

}  // namespace kovadb::text
