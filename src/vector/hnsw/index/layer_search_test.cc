// The layer walk against a plain best-first walk over the standard heaps: the same nodes, in
// the same order, with the same distance bits, for every metric, SQ8 and lists that repeat ids.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/layer_distance.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

// The walk orders its frontier by one 64-bit key, order bits of the distance above and id below,
// so that integer comparison must agree with candidate_less. Sixteen distances and four ids make
// 64 candidates, compared in all 4096 ordered pairs.
TEST(CandidateKeyTest, OrdersAsCandidateLess) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Signed zeros and NaNs of both signs and several payloads are where plain float comparison and
  // an order on bits part ways.
  const float values[] = {-inf,
                          -1e30f,
                          -1.0f,
                          -tiny,
                          -0.0f,
                          0.0f,
                          tiny,
                          1e-30f,
                          1.0f,
                          1e30f,
                          std::numeric_limits<float>::max(),
                          inf,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7F800001u),  // signalling payload
                          std::bit_cast<float>(0xFFC00123u)};
  // UINT32_MAX sets every low bit of the key, which would show an id spilling into the distance
  // half.
  const uint32_t ids[] = {0, 1, 7, UINT32_MAX};
  for (float da : values) {
    for (float db : values) {
      for (uint32_t ia : ids) {
        for (uint32_t ib : ids) {
          const Candidate a{da, ia};
          const Candidate b{db, ib};
          EXPECT_EQ(candidate_less(a, b), candidate_key(a) < candidate_key(b))
              << da << "/" << ia << " vs " << db << "/" << ib;
        }
      }
      // The walk also compares order bits alone, in its stop test and when offering nodes, so they
      // are checked without the ids.
      EXPECT_EQ(total_less(da, db), distance_order_bits(da) < distance_order_bits(db))
          << da << " vs " << db;
    }
  }
}

// Only the tops are compared with the standard heaps, since two valid heaps may arrange the rest
// differently. Ids are unique, so the order is strict and the top is determined even among equal
// distances.
TEST(LayerHeapTest, PopsAsTheStandardHeapsAndStaysOne) {
  std::mt19937 rng(7);
  std::vector<uint64_t> nearest;
  std::vector<Candidate> nearest_std;
  std::vector<Candidate> farthest;
  std::vector<Candidate> farthest_std;
  uint32_t next_id = 0;
  for (int step = 0; step < 20000; ++step) {
    // Distances from a small set, so that many are equal and ids decide.
    const Candidate c{static_cast<float>(rng() % 16) - 4.0f, next_id++};
    const unsigned op = rng() % 3;
    // An empty `nearest` forces a push, so the pop below has something to take. `farthest` is
    // filled by the first step and never shrinks, so its front can be read in the last branch.
    if (op == 0 || nearest.empty()) {
      layer_heap::push_nearest(nearest, candidate_key(c));
      nearest_std.push_back(c);
      std::push_heap(nearest_std.begin(), nearest_std.end(), NearestOnTop{});
      layer_heap::push_farthest(farthest, c);
      farthest_std.push_back(c);
      std::push_heap(farthest_std.begin(), farthest_std.end(), FarthestOnTop{});
    } else if (op == 1) {
      std::pop_heap(nearest_std.begin(), nearest_std.end(), NearestOnTop{});
      EXPECT_EQ(layer_heap::pop_nearest(nearest), candidate_key(nearest_std.back()));
      nearest_std.pop_back();
    } else if (candidate_less(c, farthest_std.front())) {
      // Replacing the top equals a push followed by a pop only because `c` is nearer than the top:
      // the pop then removes the old top, not `c`.
      layer_heap::replace_farthest(farthest, c);
      farthest_std.push_back(c);
      std::push_heap(farthest_std.begin(), farthest_std.end(), FarthestOnTop{});
      std::pop_heap(farthest_std.begin(), farthest_std.end(), FarthestOnTop{});
      farthest_std.pop_back();
    }
    ASSERT_EQ(farthest.size(), farthest_std.size());
    // Checked after every step, as a misplaced inner element may not reach the top until much
    // later.
    ASSERT_TRUE(std::is_heap(farthest.begin(), farthest.end(), FarthestOnTop{}));
    EXPECT_EQ(farthest.front().id, farthest_std.front().id);
    ASSERT_TRUE(std::is_heap(nearest.begin(), nearest.end(), std::greater<uint64_t>{}));
  }
}

// The walk as the plain best-first search does it: the standard heaps, LayerSearchState::offer
// and one distance at a time. Ascending by (distance, id).
template <typename M>
std::vector<Candidate> reference_walk(const HNSWIndex& g, std::span<const float> q,
                                      std::span<const uint32_t> entries, size_t ef, uint8_t level) {
  const NodeStorage& s = g.storage();
  HNSWIndex::PreparedQuery prepared_storage;
  const HNSWIndex::PreparedQuery* prepared =
      g.prepare_query(q, prepared_storage) ? &prepared_storage : nullptr;
  const float q_norm = g.query_norm(q);
  std::vector<float> scratch(s.dims());
  LayerSearchState w;
  w.begin_layer_search();
  // Measures one node per call, so the bit comparison also covers the walk's groups of four. The
  // check is EXPECT_TRUE because a fatal assertion cannot be used in a lambda that returns a
  // value.
  auto distance_of = [&](uint32_t n) {
    float d = 0.0f;
    EXPECT_TRUE(internal::layer_distance<M>(s, q, q_norm, prepared, n, scratch.data(), d));
    return d;
  };
  // Entries join the results without regard to ef, as in walk_layer: entries 5, 9, 2, 5 give three
  // results even at ef 1.
  for (uint32_t p : entries) {
    if (w.is_visited(p)) continue;
    w.visit(p);
    const Candidate c{distance_of(p), p};
    w.candidates.push_back(c);
    std::push_heap(w.candidates.begin(), w.candidates.end(), NearestOnTop{});
    w.results.push_back(c);
    std::push_heap(w.results.begin(), w.results.end(), FarthestOnTop{});
  }
  while (!w.candidates.empty()) {
    std::pop_heap(w.candidates.begin(), w.candidates.end(), NearestOnTop{});
    const Candidate c = w.candidates.back();
    w.candidates.pop_back();
    const float far = w.results.empty() ? 0.0f : w.results.front().distance;
    // Only a strictly farther candidate stops the walk; one tied with the farthest result is still
    // expanded. The NaN test is explicit here, where walk_layer relies on NaN having the greatest
    // order bits.
    if (!w.results.empty() && !std::isnan(far) && total_less(far, c.distance)) break;
    std::vector<uint32_t> neighbors;
    if (level == 0) {
      const auto l0 = s.level0_neighbors(c.id);
      neighbors.assign(l0.begin(), l0.end());
    } else if (s.upper_lists(c.id).size() >= level) {
      // Upper lists start at level 1, so level 2 is at index 1. A node without that level
      // contributes no neighbours, which random entry points make common.
      neighbors = s.upper_lists(c.id)[level - 1];
    }
    for (uint32_t x : neighbors) {
      if (w.is_visited(x)) continue;
      // Marked before scoring, so an id repeated in the list is measured once.
      w.visit(x);
      w.offer(distance_of(x), x, ef);
    }
  }
  std::sort(w.results.begin(), w.results.end(), CandidateLess{});
  return w.results;
}

std::vector<Candidate> reference(const HNSWIndex& g, std::span<const float> q,
                                 std::span<const uint32_t> entries, size_t ef, uint8_t level) {
  switch (g.metric()) {
    case DistanceMetric::kL2:
      return reference_walk<L2>(g, q, entries, ef, level);
    case DistanceMetric::kCosine:
      return reference_walk<Cosine>(g, q, entries, ef, level);
    case DistanceMetric::kNegDot:
      return reference_walk<NegDot>(g, q, entries, ef, level);
  }
  return {};
}

// Compares the walk with the reference from a few entry points (repeated ones among them) at
// every level and several widths.
void expect_walks_match(const HNSWIndex& g, const std::vector<std::vector<float>>& queries) {
  std::mt19937 rng(11);
  // One walk state and one result vector serve every query, level and width, so marks or results
  // left over from an earlier walk would show up as a mismatch.
  LayerWalkState w;
  std::vector<Candidate> found;
  for (const auto& q : queries) {
    HNSWIndex::PreparedQuery prepared_storage;
    const HNSWIndex::PreparedQuery* prepared =
        g.prepare_query(q, prepared_storage) ? &prepared_storage : nullptr;
    for (uint8_t level = 0; level < 3; ++level) {
      // Width 0 takes the branch that pushes and then pops instead of replacing the top, and large
      // widths keep the results unfilled for longer.
      for (size_t ef : {size_t{0}, size_t{1}, size_t{3}, size_t{10}, size_t{64}, size_t{400}}) {
        std::vector<uint32_t> entries;
        for (int i = 0; i < 3; ++i) entries.push_back(rng() % g.len());
        entries.push_back(entries[0]);
        // Random nodes mostly have no upper lists, so the graph's own entry point is added to give
        // the upper walks something to expand.
        if (level > 0) entries.push_back(*g.entry_point());
        ASSERT_TRUE(
            g.search_layer_internal(w, q, g.query_norm(q), prepared, entries, ef, level, found)
                .has_value());
        const std::vector<Candidate> expected = reference(g, q, entries, ef, level);
        // Fatal, because the loop below indexes `found` by the expected size.
        ASSERT_EQ(found.size(), expected.size()) << "ef " << ef << " level " << int(level);
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(found[i].id, expected[i].id) << "ef " << ef << " rank " << i;
          // Compared as bits: float equality would accept -0.0 for 0.0 and reject a NaN against
          // itself.
          EXPECT_EQ(std::bit_cast<uint32_t>(found[i].distance),
                    std::bit_cast<uint32_t>(expected[i].distance));
        }
      }
    }
  }
}

// Small integer coordinates: many exactly equal distances, and signed zeros under NegDot.
std::vector<std::vector<float>> integer_vectors(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    // The remainder is cast to int before subtracting, giving -2 to 2; in unsigned arithmetic 0 -
    // 2 would wrap to a huge value.
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
    // An all-zero vector has no direction, so cosine could not measure it; its first coordinate
    // becomes 1.
    if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) v[0] = 1.0f;
  }
  return out;
}

struct WalkCase {
  DistanceMetric metric;
  bool sq8;
  bool ties;
};

class LayerSearchTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(LayerSearchTest, MatchesTheReferenceWalk) {
  const WalkCase c = GetParam();
  // Six coordinates differing by at most 4 bound the squared L2 distance by 6 * 16 = 96. That
  // leaves 97 possible values for 900 vectors, so every query meets ties.
  const size_t dims = c.ties ? 6 : 24;
  const auto data = c.ties ? integer_vectors(900, dims, 3)
                           : testing::gaussian_mixture(900, dims, 12, 0.3f, 5, 1).vectors;
  const auto queries = c.ties ? integer_vectors(12, dims, 4)
                              : testing::gaussian_mixture(12, dims, 12, 0.3f, 5, 2).vectors;
  HNSWIndex g = HNSWIndex::make(dims, HNSWParams::with_defaults(6, 40), c.metric, c.sq8).value();
  for (const auto& v : data) ASSERT_TRUE(g.insert(v).has_value());
  expect_walks_match(g, queries);
}

// NegDot runs on the integer data, where a dot product of 0 is negated to -0.0 and the bit
// comparison can tell the two zeros apart.
INSTANTIATE_TEST_SUITE_P(Metrics, LayerSearchTest,
                         ::testing::Values(WalkCase{DistanceMetric::kL2, false, false},
                                           WalkCase{DistanceMetric::kL2, false, true},
                                           WalkCase{DistanceMetric::kCosine, false, false},
                                           WalkCase{DistanceMetric::kNegDot, false, true},
                                           WalkCase{DistanceMetric::kL2, true, false},
                                           WalkCase{DistanceMetric::kCosine, true, true}));

// Builds the graph by hand instead of through insert, to control exactly which ids each list
// holds.
TEST(LayerSearchTest, ListsThatRepeatIdsScoreEachOnce) {
  const size_t dims = 4;
  const auto data = integer_vectors(60, dims, 9);
  NodeStorage s = NodeStorage::make(dims, 4, 8);
  std::mt19937 rng(2);
  for (uint32_t i = 0; i < data.size(); ++i) {
    // Lists and slots below use the loop index as the node id, so ids must be handed out in order
    // from 0.
    ASSERT_EQ(s.allocate_node(), i);
    s.set_vector(i, data[i]);
    s.set_slot(i, i);
  }
  // A second pass, because lists name nodes with higher ids, which must exist first.
  for (uint32_t i = 0; i < data.size(); ++i) {
    // Eight ids drawn from a few, so most lists name some node twice (or themselves).
    std::vector<uint32_t> list;
    // Eight draws from six values repeat at least one, and an offset of 0 names the node itself.
    // Near the end the ids wrap: node 58 draws from 58, 59, 0, 1, 2 and 3.
    for (int j = 0; j < 8; ++j) list.push_back((i + rng() % 6) % data.size());
    s.set_neighbors_at_level(i, 0, list);
  }
  const HNSWIndex g = HNSWIndex::from_parts(std::move(s), 0, HNSWParams::with_defaults(4, 10), 1,
                                            DistanceMetric::kL2);
  // With only 60 nodes, widths 64 and 400 can never fill, so those walks keep every node they
  // reach and a node scored twice would appear twice.
  expect_walks_match(g, integer_vectors(8, dims, 10));
}

}  // namespace
}  // namespace kovadb::hnsw
