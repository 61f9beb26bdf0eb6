// Test data and oracles shared by the graph, segment and store tests and the benchmarks:
// clustered vectors of low intrinsic dimension (as embeddings are), exact k-NN by brute force
// and recall.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/float_order.h"
#include "src/distance/ops.h"

namespace kovadb::testing {

// Smaller workloads under the sanitizers, which run the same tests many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// n points around `clusters` centres. Centres and offsets live in a `latent`-dimensional space
// (centres N(0, 1), offsets N(0, sigma)) that one random linear map, fixed by `mixture_seed`,
// takes to `dims` dimensions; isotropic noise N(0, noise) is added. `sample_seed` picks the
// points, so the same mixture gives data and queries. `cluster_of`, when given, receives each
// point's centre.
inline std::vector<std::vector<float>> mixture(size_t n, size_t dims, size_t clusters, float sigma,
                                               uint64_t mixture_seed, uint64_t sample_seed,
                                               size_t latent, float noise,
                                               std::vector<size_t>* cluster_of = nullptr) {
  std::mt19937_64 rng(mixture_seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * latent);
  for (float& x : centres) x = normal(rng);
  std::vector<float> map(dims * latent);
  const float scale = 1.0f / std::sqrt(static_cast<float>(latent));
  for (float& x : map) x = normal(rng) * scale;

  std::mt19937_64 sample(sample_seed);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  std::vector<float> y(latent);
  if (cluster_of != nullptr) cluster_of->clear();
  for (auto& v : out) {
    const size_t cluster = pick(sample);
    if (cluster_of != nullptr) cluster_of->push_back(cluster);
    const float* c = &centres[cluster * latent];
    for (size_t j = 0; j < latent; ++j) y[j] = c[j] + sigma * normal(sample);
    for (size_t i = 0; i < dims; ++i) {
      float acc = noise * normal(sample);
      for (size_t j = 0; j < latent; ++j) acc += map[i * latent + j] * y[j];
      v[i] = acc;
    }
  }
  return out;
}

// The mixture of the parallel-build, segment and store tests: 12 latent dimensions, noise 0.02.
inline std::vector<std::vector<float>> clustered(size_t n, size_t dims, size_t clusters,
                                                 float sigma, uint64_t mixture_seed,
                                                 uint64_t sample_seed, size_t latent = 12) {
  return mixture(n, dims, clusters, sigma, mixture_seed, sample_seed, latent, 0.02f);
}

// Vectors with their dimension, as the graph tests pass them around.
struct Dataset {
  size_t dims = 0;
  std::vector<std::vector<float>> vectors;
};

// The mixture of the graph tests: 16 latent dimensions, noise 0.01.
inline Dataset gaussian_mixture(size_t n, size_t dims, size_t clusters, float sigma, uint64_t seed,
                                uint64_t sample_seed, size_t latent = 16,
                                std::vector<size_t>* cluster_of = nullptr) {
  return Dataset{dims,
                 mixture(n, dims, clusters, sigma, seed, sample_seed, latent, 0.01f, cluster_of)};
}

// Positions of the k nearest vectors under the graph's metric (squared L2, cosine distance,
// negated dot product), nearest first, the lower position first on ties.
inline std::vector<uint32_t> exact_knn(const std::vector<std::vector<float>>& data,
                                       std::span<const float> query, size_t k,
                                       distance::DistanceMetric metric) {
  std::vector<std::pair<float, uint32_t>> all(data.size());
  for (size_t i = 0; i < data.size(); ++i)
    all[i] = {distance::metric_distance(metric, query, data[i]), static_cast<uint32_t>(i)};
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(),
                    [](const auto& a, const auto& b) {
                      int c = total_compare(a.first, b.first);
                      return c != 0 ? c < 0 : a.second < b.second;
                    });
  std::vector<uint32_t> ids(k);
  for (size_t i = 0; i < k; ++i) ids[i] = all[i].second;
  return ids;
}

inline std::vector<uint32_t> exact_knn(const Dataset& data, std::span<const float> query, size_t k,
                                       distance::DistanceMetric metric) {
  return exact_knn(data.vectors, query, k, metric);
}

// |found ∩ truth| / |truth| (1 for an empty truth).
inline double overlap(std::span<const uint32_t> found, std::span<const uint32_t> truth) {
  if (truth.empty()) return 1.0;
  size_t hits = 0;
  for (uint32_t t : truth) hits += std::find(found.begin(), found.end(), t) != found.end();
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

// The same over record ids.
inline double recall(const std::vector<std::string>& found, const std::vector<std::string>& truth) {
  if (truth.empty()) return 1.0;
  std::set<std::string> t(truth.begin(), truth.end());
  size_t hit = 0;
  for (const auto& id : found) hit += t.count(id);
  return double(hit) / double(truth.size());
}

}  // namespace kovadb::testing
