/*
 * Pins the behaviour of a single HNSWIndex, from its level draws and links up to search quality.
 * The tests make a graph, insert vectors one by one, then read its lists back through storage() or
 * compare what search() returns with values worked out by hand or by brute force. Ids follow
 * insertion order from 0 and the level generator starts at 42, so small graphs come out the same
 * on every run and can be checked link by link. The search buffers live outside the graphs, and
 * one test alters them directly to force a rare state.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

HNSWIndex make_graph(size_t dims, uint64_t m = 16, uint64_t efc = 100,
                     DistanceMetric metric = DistanceMetric::kL2, bool sq8 = false) {
  return HNSWIndex::make(dims, HNSWParams::with_defaults(m, efc), metric, sq8).value();
}

// Inverse of an odd number modulo 2^64 (Newton's iteration).
uint64_t inverse_mod_2_64(uint64_t a) {
  // For odd a, a * a is 1 modulo 8, so x = a is already right in its low 3 bits. Each step doubles
  // that: 6, 12, 24, 48, then past 64 at the fifth, which leaves the sixth to spare. An even
  // number has no inverse, so a must be odd.
  uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

TEST(LevelDrawTest, SeedFortyTwoSequenceAndBounds) {
  // draw_level advances the state it is given, so the four calls form one sequence. The expected
  // levels 0, 0, 0, 1 are also what the fourth-node insertion test relies on.
  const float ml = level_factor(16);
  uint64_t state = 42;
  std::vector<int> levels;
  for (int i = 0; i < 4; ++i) levels.push_back(HNSWIndex::draw_level(state, ml, 8));
  EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 1}));
  uint64_t expected = 42;
  // The same generator step by hand, wrapping modulo 2^64. Equality shows that a draw takes
  // exactly one step.
  for (int i = 0; i < 4; ++i) expected = expected * 0x5851F42D4C957F2DULL + 1;
  EXPECT_EQ(state, expected);

  // A state whose successor has upper bits 0 (u = 0) gives max_level - 1; upper bits of
  // 2^32 - 128 or more round u to exactly 1 and give level 0.
  const uint64_t mult = 0x5851F42D4C957F2DULL;
  const uint64_t inv = inverse_mod_2_64(mult);
  // Solves next = s * mult + 1 for s, to start the generator one step before a chosen state. For
  // next = 0 the subtraction wraps to 2^64 - 1, which is still correct modulo 2^64.
  auto predecessor = [&](uint64_t next) { return (next - 1) * inv; };
  // The low half is not zero here, so this also shows that only the upper 32 bits make u.
  uint64_t s = predecessor(0x0000000012345678ULL);
  EXPECT_EQ(HNSWIndex::draw_level(s, ml, 8), 7);
  s = predecessor(0);
  EXPECT_EQ(HNSWIndex::draw_level(s, ml, 3), 2);
  // The upper half is 0xFFFFFF80, or 2^32 - 128. Floats just below 2^32 are 256 apart, so this
  // value lies halfway between two of them and the tie goes to the even one, 2^32.
  s = predecessor(0xFFFFFF8000000000ULL);
  EXPECT_EQ(HNSWIndex::draw_level(s, ml, 8), 0);
  // m = 1 (ml = +inf) never goes beyond the cap either.
  state = 42;
  for (int i = 0; i < 1000; ++i) EXPECT_LE(HNSWIndex::draw_level(state, level_factor(1), 8), 7);
}

TEST(InsertTest, FirstNodesLinksAndRefusals) {
  HNSWIndex g = make_graph(2);
  EXPECT_EQ(g.insert(std::vector<float>{0.0f, 0.0f}).value(), 0u);
  EXPECT_EQ(g.entry_point(), 0u);
  EXPECT_TRUE(g.storage().neighbors_at_level(0, 0).empty());
  EXPECT_EQ(g.insert(std::vector<float>{1.0f, 0.0f}).value(), 1u);
  // Linking runs both ways: inserting node 1 also writes into the list of the older node 0.
  EXPECT_EQ(g.storage().neighbors_at_level(0, 0), std::vector<uint32_t>{1});
  EXPECT_EQ(g.storage().neighbors_at_level(1, 0), std::vector<uint32_t>{0});
  EXPECT_EQ(g.storage().slot(1), 1u);

  // The refusals come after two accepted inserts, so the length and the generator state at the end
  // must still be those of two nodes.
  auto wrong = g.insert(std::vector<float>{1.0f, 2.0f, 3.0f});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Dimension mismatch: expected 2, got 3");
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    auto r = g.insert(std::vector<float>{bad, 0.0f});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Vector contains invalid values (NaN or Infinity)");
  }
  EXPECT_EQ(g.len(), 2u);
  // Refused vectors do not advance the level generator.
  EXPECT_EQ(g.rng_state(), (42 * 0x5851F42D4C957F2DULL + 1) * 0x5851F42D4C957F2DULL + 1);
}

// The levels come from the seed's draws, not from the vectors: the fourth draw is the first to
// give level 1, and a node above the current top becomes the entry point.
TEST(InsertTest, FourthNodeRisesToLevelOneAboveTheEntryPoint) {
  HNSWIndex g = make_graph(2);
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f}) ASSERT_TRUE(g.insert(std::vector<float>{x, x}));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g.storage().level(i), 0);
  EXPECT_EQ(g.storage().level(3), 1);
  EXPECT_EQ(g.entry_point(), 3u);
  // Node 3 links to the old entry point 0 on its new level, although node 2 is nearer. Node 0 gets
  // a level-1 list in return.
  EXPECT_EQ(g.storage().neighbors_at_level(3, 1), std::vector<uint32_t>{0});
  EXPECT_EQ(g.storage().neighbors_at_level(0, 1), std::vector<uint32_t>{3});
  EXPECT_EQ(g.storage().level(0), 0);  // the back-link does not change the level byte
}

TEST(HeuristicTest, KeepsDiverseNeighboursAndFillsToTheLimit) {
  // Nodes on a line; the base sits at 0.
  HNSWIndex g = make_graph(1, 2, 2);
  // Ids match positions in xs, and the squared distances to the base are about 1, 1.21, 1.44, 1.69
  // and 25, so distance order is also id order.
  const std::vector<float> xs = {1.0f, 1.1f, 1.2f, 1.3f, -5.0f};
  for (float x : xs) ASSERT_TRUE(g.insert(std::vector<float>{x}));
  const std::vector<float> base = {0.0f};
  std::vector<Candidate> cands;
  for (uint32_t i = 0; i < xs.size(); ++i) cands.push_back({xs[i] * xs[i], i});
  std::sort(cands.begin(), cands.end(), candidate_less);  // 0, 1, 2, 3, 4

  // At most `limit` candidates: all of them, in order.
  EXPECT_EQ(g.select_neighbors_heuristic_with_distances(cands, 5).value(),
            (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // More: 1.1 .. 1.3 are closer to 1.0 than to the base and are rejected, -5 is kept; the
  // result is filled with the nearest rejected ones.
  EXPECT_EQ(g.select_neighbors_heuristic_with_distances(cands, 3).value(),
            (std::vector<uint32_t>{0, 4, 1}));
  // Squared, node 4 is 36 from node 0 but 25 from the base, so it is kept; node 1 is 0.01 from
  // node 0 against 1.21 and is rejected. The two kept nodes fill this limit, so no rejected one is
  // added.
  EXPECT_EQ(g.select_neighbors_heuristic_with_distances(cands, 2).value(),
            (std::vector<uint32_t>{0, 4}));
  // From a base vector: ids in any order are measured and sorted first.
  std::vector<uint32_t> ids = {3, 4, 2, 0, 1};
  // The result is not sorted by distance as a whole: the kept nodes 0 and 4 come first, then the
  // rejected ones from the nearest up, until there are 4.
  EXPECT_EQ(g.select_neighbors_heuristic(base, ids, 4).value(),
            (std::vector<uint32_t>{0, 4, 1, 2}));
}

// Every list within its bound, free of duplicates and self-links, and pruning reached.
void expect_bounded_lists(const HNSWIndex& g) {
  const NodeStorage& s = g.storage();
  const size_t m = g.params().m;
  bool full_seen = false;
  for (uint32_t n = 0; n < s.len(); ++n) {
    // Goes through all levels of the storage, not just up to the node's level byte, because a
    // back-link can give a node a list above that byte.
    for (uint8_t l = 0; l < s.max_levels(); ++l) {
      auto list = s.neighbors_at_level(n, l);
      EXPECT_LE(list.size(), l == 0 ? 2 * m : m);
      // A level-0 list at its full 2 * m shows that the bound was reached; without one, a sparse
      // graph would pass without testing it.
      if (l == 0 && list.size() == 2 * m) full_seen = true;
      std::set<uint32_t> unique(list.begin(), list.end());
      EXPECT_EQ(unique.size(), list.size()) << "duplicate link at node " << n;
      EXPECT_EQ(unique.count(n), 0u) << "self link at node " << n;
      for (uint32_t x : list) EXPECT_LT(x, s.len());
    }
  }
  EXPECT_TRUE(full_seen);
}

// With m = 3 the bounds are 6 links at level 0 and 3 above, so 600 clustered nodes soon overflow
// them.
TEST(InsertTest, BackLinksArePrunedToTheirBounds) {
  auto data = testing::gaussian_mixture(600, 8, 4, 0.3f, 7, 7, 4);
  for (bool sq8 : {false, true}) {
    HNSWIndex g = make_graph(8, 3, 20, DistanceMetric::kL2, sq8);
    for (const auto& v : data.vectors) ASSERT_TRUE(g.insert(v));
    expect_bounded_lists(g);
  }
}

TEST(SearchTest, ArgumentChecksInOrder) {
  HNSWIndex g = make_graph(3);
  const std::vector<float> ok = {1, 2, 3};
  const std::vector<float> short_query = {1, 2};
  // Empty graph: no hits for a valid query.
  EXPECT_TRUE(g.search(ok, 5, 10).value().empty());
  ASSERT_TRUE(g.insert(ok));
  struct Case {
    std::vector<float> query;
    size_t k, ef;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The first row breaks both the parameter rule and the dimension rule, so its message fixes that
  // k and ef are checked first. The other rows break one rule each.
  const std::vector<Case> cases = {
      {short_query, 0, 10, "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},
      {ok, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {short_query, 1, 1, "Dimension mismatch: expected 3, got 2"},
      {{1, inf, 3}, 1, 1, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    auto r = g.search(c.query, c.k, c.ef);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One node: found for k = 1 and k = 5.
  for (size_t k : {1, 5}) {
    // A k above the node count is no error: the result is just shorter. ef stays 5 so that ef >= k
    // holds for both values of k.
    auto hits = g.search(ok, k, 5).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 0u);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

TEST(SearchTest, ReportedDistancesPerMetric) {
  HNSWIndex l2 = make_graph(2);
  ASSERT_TRUE(l2.insert(std::vector<float>{0.0f, 0.0f}));
  // The root of 9 + 16: L2 hits report the distance itself, not its square.
  EXPECT_EQ(l2.search(std::vector<float>{3.0f, 4.0f}, 1, 1).value()[0].distance, 5.0f);

  HNSWIndex cos = make_graph(2, 16, 100, DistanceMetric::kCosine);
  ASSERT_TRUE(cos.insert(std::vector<float>{0.0f, 0.0f}));
  // A zero vector has no direction, so its cosine distance is defined as 1 instead of dividing by
  // a zero norm.
  EXPECT_EQ(cos.search(std::vector<float>{3.0f, 4.0f}, 1, 1).value()[0].distance, 1.0f);

  HNSWIndex dot = make_graph(2, 16, 100, DistanceMetric::kNegDot);
  ASSERT_TRUE(dot.insert(std::vector<float>{1.0f, 2.0f}));
  // The dot product 3 * 1 + 4 * 2 is 11, negated so that a smaller value means a better match.
  EXPECT_EQ(dot.search(std::vector<float>{3.0f, 4.0f}, 1, 1).value()[0].distance, -11.0f);
}

TEST(SearchTest, StampsAreReusedAndSurviveTheGenerationWrap) {
  auto data = testing::gaussian_mixture(300, 4, 3, 0.5f, 3, 3, 4);
  HNSWIndex g = make_graph(4, 4, 16);
  for (const auto& v : data.vectors) ASSERT_TRUE(g.insert(v));
  auto first = g.search(data.vectors[5], 10, 20).value();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0].id, 5u);
  // A failed ASSERT in a lambda leaves only the lambda, so the size check protects the loop below
  // it while the test goes on.
  auto same = [&](const std::vector<SearchResult>& r) {
    ASSERT_EQ(r.size(), first.size());
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].id, first[i].id);
      EXPECT_EQ(r[i].distance, first[i].distance);
    }
  };
  same(g.search(data.vectors[5], 10, 20).value());
  // Puts the 16-bit generation next to its maximum. If the wrap left old stamps in place, they
  // could equal a restarted generation, and nodes not yet visited would be skipped.
  query_buffers::with_buffers([](QueryBuffers& b) { b.walk.generation = UINT16_MAX - 1; });
  same(g.search(data.vectors[5], 10, 20).value());  // wraps: stamps cleared, generation 1
  same(g.search(data.vectors[5], 10, 20).value());
  // A small generation proves that the wrap took place; otherwise it would still be above 65000.
  EXPECT_LT(query_buffers::with_buffers([](QueryBuffers& b) { return b.walk.generation; }), 100u);
}

TEST(SearchTest, NestedBorrowOfTheBuffersIsAnAssertion) {
  // with_buffers holds the buffers while its callback runs, so a second Lease inside must throw.
  // The exception passes through with_buffers, which has to give them back on the way out.
  EXPECT_THROW(query_buffers::with_buffers([](QueryBuffers&) { query_buffers::Lease second; }),
               AssertionFailure);
  // The failed borrow left the buffers usable.
  EXPECT_NO_THROW(query_buffers::with_buffers([](QueryBuffers&) {}));
}

TEST(MarkDeletedTest, RepairsOnlyTheEntryPoint) {
  HNSWIndex g = make_graph(2);
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f}) ASSERT_TRUE(g.insert(std::vector<float>{x, x}));
  ASSERT_EQ(g.entry_point(), 3u);
  ASSERT_TRUE(g.mark_deleted(1));
  // An id past the end is accepted and changes nothing.
  ASSERT_TRUE(g.mark_deleted(99));
  EXPECT_EQ(g.entry_point(), 3u);
  // Every other node is at level 0 and linked: the lowest id wins.
  ASSERT_TRUE(g.mark_deleted(3));
  EXPECT_EQ(g.entry_point(), 0u);
  EXPECT_EQ(g.storage().neighbors_at_level(3, 1), std::vector<uint32_t>{0});  // links stay

  // The highest-level node with a link is preferred.
  HNSWIndex h = make_graph(2);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 40; ++i) vs.push_back({static_cast<float>(i), 0.5f * i});
  for (const auto& v : vs) ASSERT_TRUE(h.insert(v));
  uint32_t entry = *h.entry_point();
  uint8_t best = 0;
  // The expected level is the highest among the nodes other than the old entry. The test compares
  // levels, not ids, since several nodes may share it.
  for (uint32_t n = 0; n < h.len(); ++n)
    if (n != entry) best = std::max(best, h.storage().level(n));
  ASSERT_TRUE(h.mark_deleted(entry));
  EXPECT_NE(*h.entry_point(), entry);
  EXPECT_EQ(h.storage().level(*h.entry_point()), best);

  // The only node: no entry point, searches find nothing, the next insert is the entry.
  HNSWIndex one = make_graph(2);
  ASSERT_TRUE(one.insert(std::vector<float>{1.0f, 1.0f}));
  ASSERT_TRUE(one.mark_deleted_batch(std::vector<uint32_t>{0}));
  EXPECT_FALSE(one.entry_point().has_value());
  EXPECT_TRUE(one.search(std::vector<float>{1.0f, 1.0f}, 1, 1).value().empty());
  // The deleted node keeps its slot, so the new one gets id 1, not 0.
  EXPECT_EQ(one.insert(std::vector<float>{2.0f, 2.0f}).value(), 1u);
  EXPECT_EQ(one.entry_point(), 1u);
}

// ---- recall against brute force ----

struct RecallSetup {
  size_t n, dims, queries;
};

RecallSetup recall_setup() {
  // Sanitized builds run much slower, so they use a smaller set with the same recall bounds.
  if (testing::kSanitized) return {2000, 32, 40};
  return {20000, 128, 100};
}

// Averages over the queries the share of the 10 true nearest neighbours that the graph finds with
// ef = 100.
double graph_recall(const HNSWIndex& g, const testing::Dataset& data,
                    const testing::Dataset& queries, DistanceMetric metric) {
  double total = 0;
  for (const auto& q : queries.vectors) {
    auto hits = g.search(q, 10, 100).value();
    std::vector<uint32_t> found;
    for (const auto& h : hits) found.push_back(h.id);
    total += testing::overlap(found, testing::exact_knn(data, q, 10, metric));
  }
  return total / static_cast<double>(queries.vectors.size());
}

class RecallTest : public ::testing::TestWithParam<DistanceMetric> {};

TEST_P(RecallTest, MatchesBruteForceOnClusteredVectors) {
  const RecallSetup setup = recall_setup();
  const DistanceMetric metric = GetParam();
  auto data = testing::gaussian_mixture(setup.n, setup.dims, 50, 0.35f, 11, 1);
  auto queries = testing::gaussian_mixture(setup.queries, setup.dims, 50, 0.35f, 11, 2);
  HNSWIndex g = make_graph(setup.dims, 16, 100, metric);
  for (const auto& v : data.vectors) ASSERT_TRUE(g.insert(v));
  double recall = graph_recall(g, data, queries, metric);
  EXPECT_GE(recall, 0.95) << "recall@10 " << recall;
}

INSTANTIATE_TEST_SUITE_P(Metrics, RecallTest,
                         ::testing::Values(DistanceMetric::kL2, DistanceMetric::kCosine,
                                           DistanceMetric::kNegDot));

TEST(Sq8Test, RecallRawAndRescoredAndExactMatches) {
  const RecallSetup setup = recall_setup();
  auto data = testing::gaussian_mixture(setup.n, setup.dims, 50, 0.35f, 21, 1);
  auto queries = testing::gaussian_mixture(setup.queries, setup.dims, 50, 0.35f, 21, 2);
  HNSWIndex g = make_graph(setup.dims, 16, 100, DistanceMetric::kL2, /*sq8=*/true);
  for (const auto& v : data.vectors) ASSERT_TRUE(g.insert(v));
  // Without training, the recall below would be measured on the buffered vectors and say nothing
  // about the codes.
  ASSERT_TRUE(g.storage().sq8_trained());

  double raw = 0, rescored = 0;
  for (const auto& q : queries.vectors) {
    auto truth = testing::exact_knn(data, q, 10, DistanceMetric::kL2);
    // Takes 30 hits for a top 10: the raw figure uses the first 10 as ranked, while the re-ranking
    // can also bring up true neighbours from the other 20.
    auto hits = g.search(q, 30, 100).value();
    std::vector<uint32_t> top;
    for (size_t i = 0; i < 10 && i < hits.size(); ++i) top.push_back(hits[i].id);
    raw += testing::overlap(top, truth);
    // Exact re-ranking of an oversampled list, as the store does.
    std::vector<std::pair<float, uint32_t>> exact;
    for (const auto& h : hits)
      exact.push_back({distance::l2_distance_squared(q, data.vectors[h.id]), h.id});
    // Squared distances are enough here, as the root would not change the order; equal ones fall
    // back to the lower id.
    std::sort(exact.begin(), exact.end());
    std::vector<uint32_t> best;
    for (size_t i = 0; i < 10 && i < exact.size(); ++i) best.push_back(exact[i].second);
    rescored += testing::overlap(best, truth);
  }
  raw /= static_cast<double>(queries.vectors.size());
  rescored /= static_cast<double>(queries.vectors.size());
  EXPECT_GE(raw, 0.85) << "raw SQ8 recall@10 " << raw;
  EXPECT_GE(rescored, 0.95) << "rescored SQ8 recall@10 " << rescored;

  // A query equal to a stored vector finds it first at about distance 0, never NaN: for
  // q = v the estimate is |q|^2 - |dq|^2 (dq: q quantised and restored) up to f32 rounding,
  // so its square root is bounded by the quantisation error of q itself.
  const auto& params = *g.storage().sq8_params();
  for (uint32_t i = 0; i < 50; ++i) {
    const auto& q = data.vectors[i];
    auto hits = g.search(q, 2, 50).value();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, i);
    EXPECT_FALSE(std::isnan(hits[0].distance));
    // Compared for equality, so distance_exact must go through the same arithmetic as the search,
    // quantisation included.
    EXPECT_EQ(g.distance_exact(q, i).value(), hits[0].distance);
    auto codes = params.quantize(q);
    double bound = 0, norm = 0;
    for (size_t j = 0; j < q.size(); ++j) {
      double dq = params.dequantize_value(codes[j]);
      // The absolute values stop errors of opposite sign from cancelling, so the sum is never less
      // than the difference of the squared norms. For q[j] = 0.5 restored as 0.48 it adds 0.25 -
      // 0.2304 = 0.0196.
      bound += std::abs(double(q[j]) * q[j] - dq * dq);
      norm += double(q[j]) * q[j];
    }
    // The second term allows for f32 rounding, which grows with the norm; the + 1 keeps some room
    // when the norm is near 0.
    EXPECT_LE(hits[0].distance, std::sqrt(bound + 1e-5 * (norm + 1))) << i;
  }
}

TEST(Sq8Test, SearchBeforeTrainingUsesTheBufferedVectors) {
  HNSWIndex g = make_graph(3, 4, 8, DistanceMetric::kL2, /*sq8=*/true);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(g.insert(std::vector<float>{static_cast<float>(i), 0.0f, 0.0f}));
  ASSERT_FALSE(g.storage().sq8_trained());
  // The nearest stored points are 7, at 0.2, and 8, at 0.8; point 6 is 1.2 away and stays out of
  // the top 2.
  auto hits = g.search(std::vector<float>{7.2f, 0.0f, 0.0f}, 2, 10).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 7u);
  EXPECT_NEAR(hits[0].distance, 0.2f, 1e-5f);
  EXPECT_EQ(hits[1].id, 8u);
}

}  // namespace
}  // namespace kovadb::hnsw
