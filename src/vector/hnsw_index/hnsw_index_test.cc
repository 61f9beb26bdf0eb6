/*
 * Checks the graph wrapper: its error texts, the figures it takes from a loaded graph, and the
 * renumbering done by optimize_cache_locality. Renumbering gives nodes new ids while each keeps
 * its slot, and searches report slots, so the hits before and after must be equal. A small
 * hand-linked graph pins down the exact new order, generated data repeats the comparison at a
 * larger size, and SQ8 graphs show that the stored codes, norms and sums move with their nodes.
 */
#include "src/vector/hnsw_index/hnsw_index.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/vectors.h"

namespace kovadb::hnsw_index {
namespace {

using distance::DistanceMetric;

TEST(GraphWrapperTest, ConstructionAndErrorTexts) {
  // The third argument, m, is 0; the remaining figures are valid, so the message can only come
  // from the rule on m.
  auto bad = HNSWIndex::new_with_params(10000, 128, 0, 100, 100, DistanceMetric::kL2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid parameters: M must be greater than 0");
  ASSERT_NE(bad.error().source<hnsw::HNSWError>(), nullptr);
  EXPECT_EQ(bad.error().source<hnsw::HNSWError>()->kind(), hnsw::HNSWError::Kind::kInvalidParams);

  auto w = HNSWIndex::new_with_params(10000, 128, 16, 100, 50, DistanceMetric::kCosine).value();
  EXPECT_EQ(w.max_elements(), 10000u);
  EXPECT_EQ(w.ef_search(), 50u);
  // 1 / ln(16) = 1 / 2.7725887 = 0.36067376, compared exactly because the f32 rounding is part of
  // the contract.
  EXPECT_EQ(w.index().params().ml, 0.36067376f);
  // Still the seed: no level has been drawn yet.
  EXPECT_EQ(w.index().rng_state(), 42u);
  EXPECT_FALSE(w.index().storage().sq8_enabled());

  std::vector<float> short_vector(127, 0.5f);
  auto refused = w.insert(short_vector);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Vector dimension mismatch: expected 128, got 127");
  // The refused insert left the count alone.
  EXPECT_EQ(w.vector_count(), 0u);
  auto query = w.search_ef(short_vector, 10, 100);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().message(), "Query dimension mismatch: expected 128, got 127");

  // Graph errors keep their text and their type.
  std::vector<float> nan_vector(128, 0.0f);
  // One NaN among 128 components is enough for a refusal.
  nan_vector[3] = std::nanf("");
  auto invalid = w.insert(nan_vector);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Vector contains invalid values (NaN or Infinity)");
  ASSERT_NE(invalid.error().source<hnsw::HNSWError>(), nullptr);
  // ef = 10 is not below k = 0, so k > 0 is the one requirement broken here.
  auto k0 = w.search_ef(std::vector<float>(128, 1.0f), 0, 10);
  ASSERT_FALSE(k0.has_value());
  EXPECT_EQ(k0.error().message(),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");

  // An empty graph cannot be optimised.
  auto empty = w.optimize_cache_locality();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Optimization failed: Index is empty (no entry point)");

  ASSERT_TRUE(w.insert(std::vector<float>(128, 1.0f)));
  EXPECT_EQ(w.vector_count(), 1u);
  // k = 3 on a graph of one node gives one hit. The query of twos points the same way as the
  // stored ones, so their cosine distance is 0 up to rounding.
  auto hits = w.search_ef(std::vector<float>(128, 2.0f), 3, 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 0u);
  EXPECT_NEAR(hits[0].second, 0.0f, 1e-6f);
}

TEST(GraphWrapperTest, LoadedGraphTakesItsFiguresFromTheGraph) {
  auto graph =
      hnsw::HNSWIndex::make(8, hnsw::HNSWParams::with_defaults(12, 80), DistanceMetric::kL2, false)
          .value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(graph.insert(std::vector<float>(8, 1.0f * i)));
  HNSWIndex w = HNSWIndex::wrap_loaded(std::move(graph));
  // The graph has no search width of its own to load, so ef_search starts at the ef_construction
  // of 80.
  EXPECT_EQ(w.ef_search(), 80u);
  EXPECT_EQ(w.ef_construction(), 80u);
  EXPECT_EQ(w.m(), 12u);
  EXPECT_EQ(w.dimensions(), 8u);
  EXPECT_EQ(w.vector_count(), 5u);
  // Five nodes lie below the floor of 1000000, so the floor is what is recorded.
  EXPECT_EQ(w.max_elements(), 1000000u);
}

// A hand-made graph of two level-0 components: {0, 2, 4} around the entry point 2 and
// {1, 3, 5}.
hnsw::HNSWIndex two_component_graph() {
  hnsw::NodeStorage s = hnsw::NodeStorage::make(2, 2, 8);
  for (uint32_t i = 0; i < 6; ++i) {
    (void)s.allocate_node();
    // Component 0 names the node, so its vector can be recognised after a move; the squared norm
    // is i * i + 1.
    s.set_vector(i, std::vector<float>{static_cast<float>(i), 1.0f});
    // Slot and id start out equal. After the renumbering the slot still tells the old id.
    s.set_slot(i, i);
  }
  auto link = [&](uint32_t n, std::vector<uint32_t> ids) { s.set_neighbors_at_level(n, 0, ids); };
  // The order within a list matters: 4 stands before 0, so a breadth-first walk from node 2
  // numbers 4 first.
  link(2, {4, 0});
  link(4, {2});
  link(0, {2});
  link(1, {3, 5});
  link(3, {1, 5});
  link(5, {3, 1});
  // The entry point gets a level above 0 with an empty list, so the test can see upper lists move
  // along with their node.
  s.set_level(2, 1);
  s.set_neighbors_at_level(2, 1, std::vector<uint32_t>{});
  return hnsw::HNSWIndex::from_parts(std::move(s), 2, hnsw::HNSWParams::with_defaults(2, 4), 42,
                                     DistanceMetric::kL2);
}

TEST(CacheLocalityTest, BreadthFirstOrderThenUnreachedNodesById) {
  HNSWIndex w = HNSWIndex::wrap_loaded(two_component_graph());
  // Nearest to 4.2 are nodes 4 (0.04), 5 (0.64) and 3 (1.44), but no link leads from entry point 2
  // to 5 or 3. The reachable nodes are 4, 2 (4.84) and 0 (17.64).
  const std::vector<float> q = {4.2f, 1.0f};
  auto before = w.search_ef(q, 3, 3).value();
  // All six nodes are counted, including the three that the walk from the entry point does not
  // reach.
  ASSERT_EQ(w.optimize_cache_locality().value(), 6u);
  const hnsw::NodeStorage& s = w.index().storage();
  // The walk starts at the entry point, so old node 2 becomes node 0.
  EXPECT_EQ(w.index().entry_point(), 0u);
  // New node i holds old node order[i]: 2, 4, 0 reached, then 1, 3, 5.
  const std::vector<uint32_t> order = {2, 4, 0, 1, 3, 5};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.slot(i), order[i]);
    EXPECT_EQ(s.vector_f32(i)[0], static_cast<float>(order[i]));
    // The norms must move with the vectors: new node 1 holds old node 4, so its norm is 16 + 1 =
    // 17.
    EXPECT_EQ(s.norms()[i], static_cast<float>(order[i] * order[i]) + 1.0f);
  }
  EXPECT_EQ(s.neighbors_at_level(0, 0), (std::vector<uint32_t>{1, 2}));  // old 4, 0
  EXPECT_EQ(s.neighbors_at_level(3, 0), (std::vector<uint32_t>{4, 5}));  // old 3, 5
  EXPECT_EQ(s.level(0), 1);
  EXPECT_EQ(s.upper_lists(0).size(), 1u);
  auto after = w.search_ef(q, 3, 3).value();
  EXPECT_EQ(after, before);

  // Deleting by slot after the renumbering still finds the entry node.
  ASSERT_TRUE(w.mark_deleted_slot(4));  // node 1, not the entry point
  EXPECT_EQ(w.index().entry_point(), 0u);
  ASSERT_TRUE(w.mark_deleted_slot(2));  // the entry point, now node 0
  EXPECT_NE(w.index().entry_point(), 0u);
}

TEST(CacheLocalityTest, SearchesReturnTheSameSlotsAndDistances) {
  // Fewer vectors in sanitized builds, where each insert is slower.
  const size_t n = testing::kSanitized ? 800 : 3000;
  auto data = testing::gaussian_mixture(n, 32, 20, 0.4f, 9, 1, 8);
  auto queries = testing::gaussian_mixture(60, 32, 20, 0.4f, 9, 2, 8);
  for (DistanceMetric metric : {DistanceMetric::kL2, DistanceMetric::kNegDot}) {
    auto w = HNSWIndex::new_with_params(10000, 32, 8, 40, 40, metric).value();
    for (const auto& v : data.vectors) ASSERT_TRUE(w.insert(v));
    std::vector<std::vector<std::pair<uint64_t, float>>> before;
    // Kept as whole (slot, distance) lists, so the later comparison covers the order and the exact
    // floats too.
    for (const auto& q : queries.vectors) before.push_back(w.search_ef(q, 10, 40).value());
    ASSERT_EQ(w.optimize_cache_locality().value(), n);
    EXPECT_EQ(w.index().entry_point(), 0u);
    for (size_t i = 0; i < queries.vectors.size(); ++i)
      EXPECT_EQ(w.search_ef(queries.vectors[i], 10, 40).value(), before[i]) << i;
    // Inserting after the renumbering keeps working: the new node's slot is its id.
    ASSERT_TRUE(w.insert(data.vectors[0]));
    // The nodes 0 to n - 1 exist, so the new one gets id n. Its vector repeats data.vectors[0],
    // and a duplicate is still a node of its own.
    EXPECT_EQ(w.index().storage().slot(static_cast<uint32_t>(n)), n);
  }
}

TEST(CacheLocalityTest, Sq8NodesKeepTheirCodesNormsAndSums) {
  auto data = testing::gaussian_mixture(400, 16, 4, 0.4f, 4, 1, 4);
  // 100 stays below the 256 vectors that training needs, 400 passes it, so both the buffered
  // floats and the codes are seen being moved.
  for (size_t count : {100, 400}) {  // before and after training
    auto g =
        hnsw::HNSWIndex::make(16, hnsw::HNSWParams::with_defaults(6, 30), DistanceMetric::kL2, true)
            .value();
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(g.insert(data.vectors[i]));
    ASSERT_EQ(g.optimize_cache_locality().value(), count);
    const hnsw::NodeStorage& s = g.storage();
    EXPECT_EQ(s.sq8_trained(), count >= 256);
    for (uint32_t i = 0; i < count; ++i) {
      // Without deletions the slot is the position at insertion, so data.vectors[slot] is the
      // vector this node was built from, wherever the node now stands.
      const uint32_t slot = s.slot(i);
      auto v = s.get_dequantized(i);
      ASSERT_TRUE(v.has_value());
      if (!s.sq8_trained()) {
        EXPECT_EQ(*v, data.vectors[slot]);  // the training buffer moved with the nodes
        EXPECT_TRUE(s.code_sums().empty());
      } else {
        uint32_t sum = 0;
        for (size_t j = 0; j < 16; ++j) sum += s.codes(i)[j];
        // The sum is stored per node, so it must have moved to the same index as the codes it was
        // computed from.
        EXPECT_EQ(s.code_sums()[i], sum);
        EXPECT_EQ(s.norms()[i], compression::scalar::dequantized_norm(
                                    *s.sq8_params(), std::span<const uint8_t>(s.codes(i), 16)));
        // Quantizing the original again gives the same codes because renumbering leaves the
        // trained parameters as they were.
        EXPECT_EQ(std::vector<uint8_t>(s.codes(i), s.codes(i) + 16),
                  s.sq8_params()->quantize(data.vectors[slot]));
      }
    }
  }
}

}  // namespace
}  // namespace kovadb::hnsw_index
