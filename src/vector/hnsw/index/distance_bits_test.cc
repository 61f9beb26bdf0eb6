// The graph keeps each node's squared norm and computes the query's once per search or
// insertion. These tests pin that every distance keeps the exact bits of the full formula:
// the graphs built and the hits found are fingerprinted against values recorded with the
// formula evaluated whole at every call, and each reported distance is checked against it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "src/distance/ops.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/index/parallel.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

constexpr size_t kDims = 24;  // one block of 16 plus two groups of 4: every summation step
constexpr size_t kNodes = 600;

// FNV-1a over a graph's node records, upper-level lists, entry point and the hits of a fixed
// set of queries.
class Fingerprint {
 public:
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 0x100000001B3ULL;
  }
  template <typename T>
  void add_value(T v) {
    add(&v, sizeof v);
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xCBF29CE484222325ULL;
};

float reference_distance(DistanceMetric metric, std::span<const float> q,
                         std::span<const float> v) {
  if (metric == DistanceMetric::kL2) return std::sqrt(distance::l2_distance_squared(q, v));
  return distance::metric_distance(metric, q, v);
}

// Fingerprints the graph and checks every hit's distance against the formula evaluated whole.
uint64_t fingerprint(const HNSWIndex& g, const std::vector<std::vector<float>>& data,
                     const std::vector<std::vector<float>>& queries) {
  Fingerprint f;
  const auto bytes = g.storage().node_bytes();
  f.add(bytes.data(), bytes.size());
  for (uint32_t i = 0; i < g.len(); ++i) {
    for (const auto& list : g.storage().upper_lists(i)) f.add(list.data(), list.size() * 4);
  }
  f.add_value(g.entry_point().value_or(UINT32_MAX));
  for (const auto& q : queries) {
    auto hits = g.search(q, 10, 40);
    EXPECT_TRUE(hits.has_value());
    if (!hits) continue;
    for (const SearchResult& h : *hits) {
      f.add_value(h.id);
      f.add_value(h.distance);
      const float expected = reference_distance(g.metric(), q, data[h.id]);
      EXPECT_EQ(std::bit_cast<uint32_t>(h.distance), std::bit_cast<uint32_t>(expected))
          << "slot " << h.id;
    }
  }
  return f.value();
}

struct Case {
  DistanceMetric metric;
  uint64_t sequential;  // fingerprint of the graph grown by insert()
  uint64_t parallel;    // fingerprint of the builder's graph (512 nodes: the sequential phase)
};

class DistanceBitsTest : public ::testing::TestWithParam<Case> {};

TEST_P(DistanceBitsTest, GraphsAndHitsMatchTheWholeFormula) {
  const Case c = GetParam();
  auto data = testing::random_vectors(kNodes, kDims, 11, -1.0f, 2.0f);
  // A zero vector: cosine distance 1 to everything (and dot product 0), so its pruned lists
  // are all ties, ordered by id.
  data[7].assign(kDims, 0.0f);
  const auto queries = testing::random_vectors(16, kDims, 12, -1.0f, 2.0f);
  const HNSWParams params = HNSWParams::with_defaults(8, 40);

  auto grown = HNSWIndex::make(kDims, params, c.metric, false).value();
  for (const auto& v : data) ASSERT_TRUE(grown.insert(v).has_value());
  const uint64_t sequential = fingerprint(grown, data, queries);
  EXPECT_EQ(sequential, c.sequential) << std::hex << "0x" << sequential;

  // Read back, the graph gets the kept norms again from its vectors.
  auto blob = grown.to_bytes();
  ASSERT_TRUE(blob.has_value());
  auto loaded = HNSWIndex::from_bytes(*blob);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(fingerprint(*loaded, data, queries), sequential);
  // Renumbered, the norms follow their nodes: the same hits with the same bits.
  for (const auto& q : queries) {
    auto before = grown.search(q, 10, 40).value();
    ASSERT_TRUE(loaded->optimize_cache_locality().has_value());
    auto after = loaded->search(q, 10, 40).value();
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(before[i].id, after[i].id);
      EXPECT_EQ(std::bit_cast<uint32_t>(before[i].distance),
                std::bit_cast<uint32_t>(after[i].distance));
    }
  }

  std::vector<std::vector<float>> batch(data.begin(),
                                        data.begin() + ParallelBuilder::kSequentialNodes);
  auto built = build_graph_parallel(kDims, params, c.metric, false, batch);
  ASSERT_TRUE(built.has_value());
  const uint64_t parallel = fingerprint(*built, data, queries);
  EXPECT_EQ(parallel, c.parallel) << std::hex << "0x" << parallel;

  // The builder's layer distances are the formula's bits as well.
  ParallelBuilder builder(kDims, params, c.metric, false);
  ASSERT_TRUE(builder.build(batch).has_value());
  const uint32_t entry = builder.entry_point();
  for (const auto& q : queries) {
    for (const Candidate& w : builder.search_layer_with_distances(q, {&entry, 1}, 20, 0, false)) {
      EXPECT_EQ(std::bit_cast<uint32_t>(w.distance),
                std::bit_cast<uint32_t>(distance::metric_distance(c.metric, q, data[w.id])));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, DistanceBitsTest,
    ::testing::Values(Case{DistanceMetric::kL2, 0xc416c64e85ffd2efULL, 0xb5b51c81e7fc59f5ULL},
                      Case{DistanceMetric::kCosine, 0xc69e13866a372e03ULL, 0xb70a852b27f28f1bULL},
                      Case{DistanceMetric::kNegDot, 0x532c42bbac48c3deULL, 0x71b1780dd1279989ULL}));

}  // namespace
}  // namespace kovadb::hnsw
