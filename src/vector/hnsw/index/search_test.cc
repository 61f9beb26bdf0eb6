#include "src/vector/hnsw/index/search.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/vectors.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

HNSWIndex build_graph(const testing::Dataset& data, uint64_t m = 8, uint64_t efc = 100) {
  HNSWIndex g =
      HNSWIndex::make(data.dims, HNSWParams::with_defaults(m, efc), DistanceMetric::kL2, false)
          .value();
  for (const auto& v : data.vectors) EXPECT_TRUE(g.insert(v).has_value());
  return g;
}

// Every passing slot, nearest first under the graph's reported distance (slots are node ids).
std::vector<uint32_t> exact_filtered(const testing::Dataset& data, std::span<const float> q,
                                     size_t k, const SlotPredicate& pass) {
  testing::Dataset kept{data.dims, {}};
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < data.vectors.size(); ++i) {
    if (!pass(i)) continue;
    kept.vectors.push_back(data.vectors[i]);
    slots.push_back(i);
  }
  auto ids = testing::exact_knn(kept, q, k, DistanceMetric::kL2);
  for (auto& id : ids) id = slots[id];
  return ids;
}

void expect_valid_hits(const std::vector<SearchResult>& hits, const SlotPredicate& pass) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_TRUE(pass(hits[i].id)) << hits[i].id;
    EXPECT_TRUE(seen.insert(hits[i].id).second) << "repeated " << hits[i].id;
    if (i > 0) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }
}

TEST(FilterPlanTest, StrategyThresholdsAndFetchSizes) {
  EXPECT_EQ(choose_filter_strategy(1000, 0.0f), FilterStrategy::kOverFetch);
  EXPECT_EQ(choose_filter_strategy(1001, 0.0f), FilterStrategy::kAcorn);
  EXPECT_EQ(choose_filter_strategy(1001, 30 / 100.0f), FilterStrategy::kAcorn);
  EXPECT_EQ(choose_filter_strategy(1001, 31 / 100.0f), FilterStrategy::kOverFetch);

  struct Case {
    size_t n;
    float sel;
    size_t k;
    size_t fetch;
  } cases[] = {
      {500, 5 / 100.0f, 10, 200},  {150, 5 / 100.0f, 10, 150}, {500, 0.0f, 10, 500},
      {2000, 0.0f, 10, 1000},      {2000, 1.0f, 10, 100},      {2000, 0.3f, 100, 1000},
      {2000, 3 / 100.0f, 10, 334},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(over_fetch_count(c.n, c.sel, c.k), c.fetch) << c.n << " " << c.sel << " " << c.k;
  }
}

TEST(FilterPlanTest, WalkWidthFollowsThePassingShare) {
  struct Case {
    size_t ef, selected, total, width;
  } cases[] = {
      {100, 1000, 10000, 1000}, {100, 3000, 10000, 334},     {100, 10000, 10000, 100},
      {100, 0, 10000, 10000},   {100, 20, 10000, 10000},     {500, 20000, 10000, 500},
      {SIZE_MAX, 1, 10, 10},    {20000, 5000, 10000, 10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selective_ef(c.ef, c.selected, c.total), c.width)
        << c.ef << " " << c.selected << " " << c.total;
  }
  EXPECT_TRUE(exact_scan_cheaper(1600, 100));
  EXPECT_FALSE(exact_scan_cheaper(1601, 100));
  EXPECT_TRUE(exact_scan_cheaper(SIZE_MAX, SIZE_MAX / 2));
}

// The filtered walk holds 3 ef x share passing nodes (at least k) and reaches as deep as 3 ef
// or as k passing nodes lie; the over-fetch searches ef / sqrt(share) wide. Huge widths
// saturate.
TEST(FilterPlanTest, FilteredWalkAndOverFetchWidths) {
  struct Case {
    size_t k, ef, selected, total, width, reach;
  } cases[] = {
      {10, 100, 10000, 100000, 30, 300},
      {10, 100, 1000, 100000, 10, 1000},
      {10, 16, 10000, 100000, 10, 100},
      {10, 100, 0, 100000, 10, 100000},
      {10, 100, 5, 0, 10, 0},
      {10, SIZE_MAX, 50000, 100000, SIZE_MAX, 100000},
      {10, 100, 200000, 100000, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.ef << " " << c.selected << " " << c.total);
    EXPECT_EQ(filtered_walk_width(c.k, c.ef, c.selected, c.total), c.width);
    EXPECT_EQ(filtered_walk_reach(c.k, c.ef, c.selected, c.total), c.reach);
  }
  EXPECT_EQ(over_fetch_width(100, 0.4f), 159u);
  EXPECT_EQ(over_fetch_width(100, 1.0f), 100u);
  EXPECT_EQ(over_fetch_width(100, 0.0f), 1000u);  // the share's floor 0.01
  EXPECT_EQ(over_fetch_width(SIZE_MAX, 0.5f), SIZE_MAX);
}

TEST(FilterPlanTest, SelectivitySamplesSpreadNodes) {
  const auto data = testing::gaussian_mixture(1001, 2, 4, 0.3f, 3, 4);
  HNSWIndex g = build_graph(data, 4, 8);
  // 1001 nodes: samples are nodes 0, 10, ..., 990. Pass the first 60 or 61 of them only.
  for (uint32_t passing : {30u, 31u}) {
    auto pred = [&](uint32_t slot) { return slot % 10 == 0 && slot / 10 < passing; };
    const float sel = estimate_selectivity(g, SlotPredicate(pred));
    EXPECT_EQ(sel, static_cast<float>(passing) / 100.0f);
    EXPECT_EQ(choose_filter_strategy(g.len(), sel),
              passing == 30 ? FilterStrategy::kAcorn : FilterStrategy::kOverFetch);
  }
  // Fewer than 100 nodes: every node is tested once.
  testing::Dataset few{2, {data.vectors.begin(), data.vectors.begin() + 40}};
  HNSWIndex small = build_graph(few, 4, 8);
  std::vector<int> calls(40, 0);
  auto count = [&](uint32_t slot) {
    ++calls[slot];
    return slot < 10;
  };
  EXPECT_EQ(estimate_selectivity(small, SlotPredicate(count)), 0.25f);
  EXPECT_EQ(calls, std::vector<int>(40, 1));
}

TEST(FilteredSearchTest, ArgumentsAndEmptyGraphs) {
  HNSWIndex empty =
      HNSWIndex::make(3, HNSWParams::with_defaults(4, 8), DistanceMetric::kL2, false).value();
  const std::vector<float> q = {1, 2, 3};
  auto all = [](uint32_t) { return true; };
  auto e = empty.search_with_filter(q, 0, 10, SlotPredicate(all));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_EQ(empty.search_with_filter(q, 5, 4, SlotPredicate(all)).error().kind(),
            HNSWError::Kind::kInvalidSearchParams);
  const std::vector<float> short_q = {1, 2};
  EXPECT_EQ(empty.search_with_filter(short_q, 1, 1, SlotPredicate(all)).error().kind(),
            HNSWError::Kind::kDimensionMismatch);
  const std::vector<float> nan_q = {1, std::nanf(""), 3};
  EXPECT_EQ(empty.search_with_filter(nan_q, 1, 1, SlotPredicate(all)).error().kind(),
            HNSWError::Kind::kInvalidVector);
  EXPECT_TRUE(empty.search_with_filter(q, 5, 10, SlotPredicate(all)).value().empty());
}

// A hand-made level-0 graph: node 0 -> [1, 2], node 1 -> [3, 2, 0], node 2 -> [0], node 3 ->
// [1]; slot = node id; node 1 fails.
TEST(FilteredSearchTest, CollectorStepsOverFailingNeighbours) {
  NodeStorage s = NodeStorage::make(1, 4, 8);
  const std::vector<std::vector<uint32_t>> links = {{1, 2}, {3, 2, 0}, {0}, {1}};
  for (uint32_t i = 0; i < 4; ++i) {
    s.allocate_node();
    std::vector<float> v = {static_cast<float>(i)};
    s.set_vector(i, v);
    s.set_slot(i, i);
    s.set_neighbors_at_level(i, 0, links[i]);
  }
  HNSWIndex g = HNSWIndex::from_parts(std::move(s), 0, HNSWParams::with_defaults(4, 8), 42,
                                      DistanceMetric::kL2);
  auto pass = [](uint32_t slot) { return slot != 1; };
  SlotPredicate pred(pass);
  LayerSearchState b;
  b.begin_layer_search();
  std::vector<uint32_t> out;
  g.collect_matching_neighbors_acorn1(0, 0, b, pred, 10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 2, 0, 2}));  // via 1: 3, 2, 0; then 2 directly
  g.collect_matching_neighbors_acorn1(0, 0, b, pred, 2, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 2}));
  b.visit(2);
  b.visit(0);
  g.collect_matching_neighbors_acorn1(0, 0, b, pred, 10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3}));

  // The walk from the failing node 1 seeds with its passing neighbours and returns each
  // passing node once, nearest first.
  const std::vector<float> q = {2.9f};
  const std::vector<uint32_t> entry = {1};
  auto ids = g.search_layer_with_filter_mono(q, entry, 10, 0, pred).value();
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 2, 0}));

  std::vector<SearchResult> hits = {{1, 0.5f}, {3, 0.7f}, {1, 0.9f}, {0, 1.0f}};
  HNSWIndex::post_filter(hits, pred);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 3u);
  EXPECT_EQ(hits[1].id, 0u);
}

TEST(FilteredSearchTest, FewerPassingThanKAndDeletedSlotsUnderBothStrategies) {
  for (size_t n : {300, 1500}) {  // over-fetch, then the passing-only walk with its fallback
    SCOPED_TRACE(n);
    const auto data = testing::gaussian_mixture(n, 8, 6, 0.3f, 11, 12);
    HNSWIndex g = build_graph(data);
    const auto queries = testing::gaussian_mixture(5, 8, 6, 0.3f, 11, 77);

    SlotSet allowed = SlotSet::from_values(std::vector<uint32_t>{3, 50, 77, 140, 299});
    SlotSet deleted = SlotSet::from_values(std::vector<uint32_t>{50});
    SlotSetPredicate bitmap{&deleted, n, &allowed};
    auto as_lambda = [&](uint32_t slot) { return bitmap(slot); };
    for (const auto& q : queries.vectors) {
      auto hits = g.search_with_filter(q, 10, 10, bitmap).value();
      expect_valid_hits(hits, SlotPredicate(as_lambda));
      std::vector<uint32_t> got;
      for (const auto& h : hits) got.push_back(h.id);
      EXPECT_EQ(got, exact_filtered(data, q, 10, SlotPredicate(as_lambda)));
    }
    // Nothing passes: no hits.
    auto none = [](uint32_t) { return false; };
    EXPECT_TRUE(
        g.search_with_filter(queries.vectors[0], 10, 10, SlotPredicate(none)).value().empty());
  }
}

// Recall of the filtered search against exact filtered search on clustered data, with the
// filter scattered over the slots.
TEST(FilteredSearchTest, RecallAgainstFilteredBruteForce) {
  const size_t n = testing::kSanitized ? 4000 : 20000;
  // Well-separated clusters: a walk that follows passing nodes only from the top level
  // would end in the wrong cluster for many queries.
  const auto data = testing::gaussian_mixture(n, 16, 10, 0.25f, 21, 22);
  const auto queries =
      testing::gaussian_mixture(testing::kSanitized ? 10 : 40, 16, 10, 0.25f, 21, 23);
  HNSWIndex g = build_graph(data, 16, 100);
  for (uint32_t percent : {1u, 10u, 50u}) {
    SCOPED_TRACE(percent);
    auto pass = [percent](uint32_t slot) {
      uint32_t h = slot * 2654435761u;
      return (h >> 16) % 100 < percent;
    };
    SlotPredicate pred(pass);
    double recall = 0;
    for (const auto& q : queries.vectors) {
      auto hits = g.search_with_filter(q, 10, 100, pred).value();
      expect_valid_hits(hits, pred);
      std::vector<uint32_t> got;
      for (const auto& h : hits) got.push_back(h.id);
      recall += testing::overlap(got, exact_filtered(data, q, 10, pred));
    }
    recall /= static_cast<double>(queries.vectors.size());
    EXPECT_GE(recall, 0.9);
  }
}

// Below the width at which scoring the passing nodes exactly is cheaper, the search walks the
// graph keeping passing nodes only: it tests far fewer nodes than the graph holds, and finds
// the filtered top k as the exact scan would, whether or not the entry point passes.
TEST(FilteredSearchTest, FilteredWalkTestsAFractionOfTheNodes) {
  // Below 16,000 nodes a 10 % filter is scored exactly, so the sanitized builds walk as many.
  const size_t n = 20000;
  const auto data = testing::gaussian_mixture(n, 16, 10, 0.25f, 31, 32);
  const auto queries = testing::gaussian_mixture(20, 16, 10, 0.25f, 31, 33);
  HNSWIndex g = build_graph(data, 16, 100);
  const uint32_t entry_slot = g.storage().slot(*g.entry_point());
  for (uint32_t percent : {10u, 25u}) {
    for (bool entry_passes : {false, true}) {
      SCOPED_TRACE(::testing::Message() << percent << " %, entry passes " << entry_passes);
      auto pass = [&](uint32_t slot) {
        if (slot == entry_slot) return entry_passes;
        return ((slot * 2654435761u) >> 16) % 100 < percent;
      };
      size_t passing = 0;
      for (uint32_t slot = 0; slot < n; ++slot) passing += pass(slot) ? 1 : 0;
      ASSERT_FALSE(exact_scan_cheaper(passing, filtered_walk_reach(10, 16, passing, n)));
      size_t calls = 0;
      auto counted = [&](uint32_t slot) {
        ++calls;
        return pass(slot);
      };
      double recall = 0;
      for (const auto& q : queries.vectors) {
        auto hits = g.search_with_filter(q, 10, 16, SlotPredicate(counted), 0, passing).value();
        ASSERT_EQ(hits.size(), 10u);
        expect_valid_hits(hits, SlotPredicate(pass));
        std::vector<uint32_t> got;
        for (const auto& h : hits) got.push_back(h.id);
        recall += testing::overlap(got, exact_filtered(data, q, 10, SlotPredicate(pass)));
      }
      EXPECT_GE(recall / static_cast<double>(queries.vectors.size()), 0.95);
      EXPECT_LT(calls, n / 2 * queries.vectors.size());
    }
  }
}

// Filters that pass whole clusters: the queries of the other clusters find no passing node
// near them, and those of a passing cluster find nothing but passing nodes. The walk is
// planned by the share over the graph, given or sampled; it must find the exact filtered top
// k both ways.
TEST(FilteredSearchTest, MatchesThatGoWithTheClusters) {
  const size_t n = 20000;
  std::vector<size_t> cluster_of, query_cluster;
  const auto data = testing::gaussian_mixture(n, 16, 20, 0.1f, 41, 42, 16, &cluster_of);
  const auto queries = testing::gaussian_mixture(80, 16, 20, 0.1f, 41, 43, 16, &query_cluster);
  HNSWIndex g = build_graph(data, 16, 100);
  struct Case {
    size_t clusters, ef;
    bool counted;
  } cases[] = {{2, 16, true}, {5, 100, true}, {5, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clusters << " clusters pass, ef " << c.ef
                                      << (c.counted ? "" : ", share sampled"));
    auto pass = [&](uint32_t slot) { return cluster_of[slot] < c.clusters; };
    const SlotPredicate pred(pass);
    const auto passing = static_cast<size_t>(std::count_if(
        cluster_of.begin(), cluster_of.end(), [&](size_t x) { return x < c.clusters; }));
    ASSERT_FALSE(exact_scan_cheaper(passing, filtered_walk_reach(10, c.ef, passing, n)));
    double recall[2] = {0, 0};
    size_t count[2] = {0, 0};
    for (size_t qi = 0; qi < queries.vectors.size(); ++qi) {
      const auto& q = queries.vectors[qi];
      auto hits =
          g.search_with_filter(q, 10, c.ef, pred, 0, c.counted ? passing : SIZE_MAX).value();
      ASSERT_EQ(hits.size(), 10u);
      expect_valid_hits(hits, pred);
      std::vector<uint32_t> got;
      for (const auto& h : hits) got.push_back(h.id);
      const int near = query_cluster[qi] < c.clusters ? 1 : 0;
      recall[near] += testing::overlap(got, exact_filtered(data, q, 10, pred));
      ++count[near];
    }
    ASSERT_GT(count[0], 0u);
    ASSERT_GT(count[1], 0u);
    EXPECT_GE(recall[0] / static_cast<double>(count[0]), 0.98) << "queries away from them";
    EXPECT_GE(recall[1] / static_cast<double>(count[1]), 0.98) << "queries among them";
  }
}

}  // namespace
}  // namespace kovadb::hnsw
