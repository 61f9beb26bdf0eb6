// Test data for the graph tests: Gaussian-mixture vectors and exact k-NN by brute force.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "src/common/float_order.h"
#include "src/distance/ops.h"

namespace kovadb::hnsw::testdata {

// Smaller workloads under the sanitizers, which run the same tests many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

struct Dataset {
  size_t dims = 0;
  std::vector<std::vector<float>> vectors;
};

// n points of a Gaussian mixture with low intrinsic dimension, as embeddings have: cluster
// centres and offsets live in a `latent`-dimensional space (centre components N(0, 1),
// offsets N(0, sigma)) that one fixed random linear map embeds into `dims` dimensions, plus
// a little isotropic noise. The same seed gives the same mixture, `sample_seed` the points.
inline Dataset gaussian_mixture(size_t n, size_t dims, size_t clusters, float sigma,
                                uint64_t seed, uint64_t sample_seed, size_t latent = 16) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(latent));
  for (auto& c : centres)
    for (auto& x : c) x = unit(rng);
  std::vector<float> map(dims * latent);
  const float map_scale = 1.0f / std::sqrt(static_cast<float>(latent));
  for (auto& x : map) x = unit(rng) * map_scale;

  std::mt19937_64 points(sample_seed);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  Dataset out;
  out.dims = dims;
  out.vectors.resize(n, std::vector<float>(dims));
  std::vector<float> y(latent);
  for (auto& v : out.vectors) {
    const auto& c = centres[pick(points)];
    for (size_t j = 0; j < latent; ++j) y[j] = c[j] + sigma * unit(points);
    for (size_t i = 0; i < dims; ++i) {
      float acc = 0.01f * unit(points);
      for (size_t j = 0; j < latent; ++j) acc += map[i * latent + j] * y[j];
      v[i] = acc;
    }
  }
  return out;
}

// The ids of the k nearest vectors under the graph's metric (squared L2, cosine distance,
// negated dot product), nearest first.
inline std::vector<uint32_t> exact_knn(const Dataset& data, std::span<const float> query,
                                       size_t k, distance::DistanceMetric metric) {
  std::vector<std::pair<float, uint32_t>> all(data.vectors.size());
  for (size_t i = 0; i < data.vectors.size(); ++i)
    all[i] = {distance::metric_distance(metric, query, data.vectors[i]),
              static_cast<uint32_t>(i)};
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end(),
                    [](const auto& a, const auto& b) {
                      int c = total_compare(a.first, b.first);
                      return c != 0 ? c < 0 : a.second < b.second;
                    });
  std::vector<uint32_t> ids(k);
  for (size_t i = 0; i < k; ++i) ids[i] = all[i].second;
  return ids;
}

// |found ∩ truth| / |truth|.
inline double overlap(std::span<const uint32_t> found, std::span<const uint32_t> truth) {
  size_t hits = 0;
  for (uint32_t t : truth)
    if (std::find(found.begin(), found.end(), t) != found.end()) ++hits;
  return truth.empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(truth.size());
}

}  // namespace kovadb::hnsw::testdata
