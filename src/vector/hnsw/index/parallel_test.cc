#include "src/vector/hnsw/index/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/atomic_bitvec.h"
#include "src/vector/hnsw/segment_manager.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

SegmentConfig small_config(size_t dims, uint64_t m = 8, uint64_t ef = 32) {
  SegmentConfig c;
  c.params = HNSWParams::with_defaults(m, ef);
  c.dims = dims;
  c.metric = DistanceMetric::kL2;
  return c;
}

std::vector<uint32_t> iota_slots(size_t n, uint32_t first = 0) {
  std::vector<uint32_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = first + static_cast<uint32_t>(i);
  return s;
}

// Structural invariants every built graph keeps: list caps, no self or duplicate links, ids
// in range, no list above the top level, every node of a
// multi-node graph linked at level 0, the entry point on the top level.
void expect_well_formed(const HNSWIndex& g) {
  const NodeStorage& s = g.storage();
  const size_t n = s.len();
  ASSERT_TRUE(g.entry_point().has_value());
  uint8_t top = 0;
  for (uint32_t i = 0; i < n; ++i) top = std::max(top, s.level(i));
  EXPECT_EQ(s.level(*g.entry_point()), top);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(s.slot(i), i);
    for (uint8_t l = 0; l < s.max_levels(); ++l) {
      const auto list = s.neighbors_at_level(i, l);
      const size_t cap = l == 0 ? 2 * s.m() : s.m();
      ASSERT_LE(list.size(), cap) << "node " << i << " level " << int(l);
      std::set<uint32_t> seen(list.begin(), list.end());
      EXPECT_EQ(seen.size(), list.size()) << "duplicate link at node " << i;
      for (uint32_t x : list) {
        ASSERT_LT(x, n);
        EXPECT_NE(x, i);
      }
      // Lists above a node's own level come only from a higher node that arrived while it
      // was the entry point, so none lies above the top level.
      if (!list.empty()) {
        EXPECT_LE(l, top);
      }
    }
    if (n > 1) {
      EXPECT_FALSE(s.neighbors_at_level(i, 0).empty()) << "unlinked node " << i;
    }
  }
}

using Vectors = std::vector<std::vector<float>>;

// Mean recall@10 of queries drawn from the data's own mixture.
double recall_at_10(const HNSWIndex& g, const Vectors& data, const Vectors& queries, size_t ef) {
  double total = 0.0;
  for (const auto& q : queries) {
    auto truth = testing::exact_knn(data, q, 10, g.metric());
    auto hits = g.search(q, 10, ef);
    EXPECT_TRUE(hits.has_value());
    std::vector<uint32_t> found;
    for (const auto& h : *hits) found.push_back(h.id);
    total += testing::overlap(found, truth);
  }
  return total / static_cast<double>(queries.size());
}

TEST(AtomicBitVec, SetTestAndOutOfRange) {
  AtomicBitVec bits(130);
  EXPECT_EQ(bits.len(), 130u);
  for (size_t i : {0u, 63u, 64u, 129u}) {
    EXPECT_FALSE(bits.test(i));
    bits.set(i);
    EXPECT_TRUE(bits.test(i));
  }
  EXPECT_FALSE(bits.test(1));
  EXPECT_FALSE(bits.test(65));
  bits.set(130);  // beyond the bit count: not written, reads as clear
  EXPECT_FALSE(bits.test(130));
  EXPECT_FALSE(bits.test(1u << 20));
}

TEST(AtomicBitVec, ConcurrentSettersOfOneWordLoseNoBit) {
  AtomicBitVec bits(256);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&bits, t] {
      for (size_t i = t; i < 256; i += 4) bits.set(i);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 256; ++i) EXPECT_TRUE(bits.test(i)) << i;
}

TEST(ParallelBuild, RefusesBadInputBeforeBuildingAnything) {
  struct Case {
    const char* name;
    SegmentConfig config;
    std::vector<std::vector<float>> vectors;
    HNSWError::Kind kind;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SegmentConfig bad_m = small_config(2);
  bad_m.params.m = 0;
  SegmentConfig bad_ef = small_config(2);
  bad_ef.params.ef_construction = 4;
  std::vector<Case> cases = {
      {"m = 0",
       bad_m,
       {{1, 2}},
       HNSWError::Kind::kInvalidParams,
       "Invalid parameters: M must be greater than 0"},
      {"ef < m",
       bad_ef,
       {},
       HNSWError::Kind::kInvalidParams,
       "Invalid parameters: ef_construction must be >= M"},
      {"short vector",
       small_config(2),
       {{1, 2}, {3, 4}, {5}},
       HNSWError::Kind::kDimensionMismatch,
       "Dimension mismatch: expected 2, got 1"},
      {"NaN first",
       small_config(2),
       {{1, 2}, {nan, 0}, {1, 2, 3}},
       HNSWError::Kind::kInvalidVector,
       "Vector contains invalid values (NaN or Infinity)"},
      {"long first",
       small_config(2),
       {{1, 2, 3}, {inf, 0}},
       HNSWError::Kind::kDimensionMismatch,
       "Dimension mismatch: expected 2, got 3"},
  };
  for (auto& c : cases) {
    const size_t n = c.vectors.size();
    auto r =
        SegmentManager::build_parallel_with_slots(c.config, std::move(c.vectors), iota_slots(n));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(ParallelBuild, EmptyAndSingleVectorBatches) {
  auto empty = SegmentManager::build_parallel_with_slots(small_config(3), {}, {7, 8});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(empty->mutable_segment().index().entry_point().has_value());
  EXPECT_EQ(empty->mutable_segment().capacity(), kDefaultSegmentCapacity);
  EXPECT_EQ(empty->mutable_segment().slots(), (std::vector<uint32_t>{7, 8}));
  EXPECT_TRUE(empty->frozen().empty());
  EXPECT_EQ(empty->next_segment_id(), 0u);

  auto one = SegmentManager::build_parallel_with_slots(small_config(3), {{1, 2, 3}}, {42});
  ASSERT_TRUE(one.has_value());
  const HNSWIndex& g = one->mutable_segment().index();
  EXPECT_EQ(g.entry_point(), std::optional<uint32_t>(0));
  for (uint8_t l = 0; l < g.storage().max_levels(); ++l)
    EXPECT_TRUE(g.storage().neighbors_at_level(0, l).empty());
  auto hits = one->search(std::vector<float>{1, 2, 3}, 1, 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].slot, 42u);
  EXPECT_EQ((*hits)[0].distance, 0.0f);
}

TEST(ParallelBuild, SmallBatchIsDeterministicAndMatchesTheLevelSequence) {
  auto data = testing::clustered(ParallelBuilder::kSequentialNodes, 8, 4, 0.3f, 5, 6);
  auto build = [&] {
    auto r =
        build_graph_parallel(8, HNSWParams::with_defaults(8, 32), DistanceMetric::kL2, false, data);
    EXPECT_TRUE(r.has_value());
    return std::move(r).value();
  };
  HNSWIndex a = build();
  HNSWIndex b = build();
  expect_well_formed(a);
  ASSERT_EQ(a.len(), b.len());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.rng_state(), b.rng_state());
  const auto bytes_a = a.storage().node_bytes();
  const auto bytes_b = b.storage().node_bytes();
  ASSERT_EQ(bytes_a.size(), bytes_b.size());
  EXPECT_EQ(std::memcmp(bytes_a.data(), bytes_b.data(), bytes_a.size()), 0);
  for (uint32_t i = 0; i < a.len(); ++i)
    EXPECT_EQ(a.storage().upper_lists(i), b.storage().upper_lists(i)) << i;

  // Levels come from the graph's generator in batch order, and the graph continues it.
  uint64_t state = 42;
  for (uint32_t i = 0; i < a.len(); ++i)
    EXPECT_EQ(a.storage().level(i), HNSWIndex::draw_level(state, a.params().ml, 8)) << i;
  EXPECT_EQ(a.rng_state(), state);
}

TEST(ParallelBuild, InPlaceBuildsMatchTheCopyingBuild) {
  // Small enough to run on the calling thread alone, so every build is deterministic.
  const size_t n = ParallelBuilder::kSequentialNodes;
  const size_t dims = 8;
  auto data = testing::clustered(n, dims, 4, 0.3f, 5, 7);
  std::vector<float> flat;
  for (const auto& v : data) flat.insert(flat.end(), v.begin(), v.end());
  std::vector<std::span<const float>> contiguous, scattered;
  for (size_t i = 0; i < n; ++i) {
    contiguous.emplace_back(flat.data() + i * dims, dims);
    scattered.emplace_back(data[i]);
  }
  const HNSWParams params = HNSWParams::with_defaults(8, 32);
  for (DistanceMetric metric : {DistanceMetric::kL2, DistanceMetric::kCosine}) {
    auto copied = build_graph_parallel(dims, params, metric, false, data);
    ASSERT_TRUE(copied.has_value());
    for (const auto* spans : {&contiguous, &scattered}) {
      auto built = build_graph_parallel_in_place(dims, params, metric, false, *spans);
      ASSERT_TRUE(built.has_value());
      const auto want = copied->storage().node_bytes();
      const auto got = built->storage().node_bytes();
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
      EXPECT_EQ(built->entry_point(), copied->entry_point());
      for (uint32_t i = 0; i < built->len(); ++i)
        EXPECT_EQ(built->storage().upper_lists(i), copied->storage().upper_lists(i)) << i;
    }
  }
  // Bad input is refused as the copying build refuses it.
  scattered[3] = std::span<const float>(flat.data(), dims - 1);
  auto refused = build_graph_parallel_in_place(dims, params, DistanceMetric::kL2, false, scattered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HNSWError::Kind::kDimensionMismatch);
}

TEST(ParallelBuilder, HeuristicPrefersDiverseNeighbours) {
  // 1-D points: 0 at node 0, then 1, 2, 3 and -1.
  ParallelBuilder builder(1, HNSWParams::with_defaults(2, 8), DistanceMetric::kL2, false);
  ASSERT_TRUE(builder.build({{0}, {1}, {2}, {3}, {-1}}).has_value());
  // From node 0: 1 and -1 (squared distance 1 each) are kept; 2 lies behind 1.
  EXPECT_EQ(builder.select_neighbors_heuristic(0, std::vector<uint32_t>{1, 2, 3, 4}, 2),
            (std::vector<uint32_t>{1, 4}));
  // From node 3, measured from 3: 2 is kept; 1, 0 and -1 lie behind it and fill up in order.
  EXPECT_EQ(builder.select_neighbors_heuristic(3, std::vector<uint32_t>{0, 1, 2, 4}, 3),
            (std::vector<uint32_t>{2, 1, 0}));
  // At most m candidates: all, in the given order.
  std::vector<Candidate> few = {{1.0f, 4}, {2.0f, 2}};
  EXPECT_EQ(builder.select_neighbors_heuristic_with_distances(few, 2),
            (std::vector<uint32_t>{4, 2}));

  auto found = builder.search_layer_with_distances(std::vector<float>{2.2f},
                                                   std::vector<uint32_t>{0}, 2, 0, true);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 2u);
  EXPECT_EQ(found[1].id, 3u);
  EXPECT_TRUE(builder.is_inserted(4));
}

// Vectors on a coarse integer grid, so that many distances tie; with cosine some are zero.
Vectors grid_vectors(size_t n, size_t dims, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> coord(-2, 2);
  Vectors out(n, std::vector<float>(dims));
  for (auto& v : out)
    for (float& x : v) x = static_cast<float>(coord(rng));
  return out;
}

// A back-link that overflows a list the rule wrote decides only on the new id; the list it
// leaves must be the one the full heuristic gives, whatever the metric, ties, cap and the
// new id's place among the others. Each step prunes the previous step's result, as a node's
// list is pruned again and again during a build.
TEST(ParallelBuilder, PruneWithKnownKeptMatchesTheFullHeuristic) {
  constexpr size_t kNodes = 300;
  for (DistanceMetric metric :
       {DistanceMetric::kL2, DistanceMetric::kCosine, DistanceMetric::kNegDot}) {
    for (size_t cap : {1u, 2u, 5u, 16u}) {
      SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << " cap " << cap);
      const Vectors data = grid_vectors(kNodes, 3, 7 + cap);
      ParallelBuilder builder(3, HNSWParams::with_defaults(cap, 16), metric, false);
      ASSERT_TRUE(builder.build(data, std::vector<uint8_t>(kNodes, 1)).has_value());
      std::mt19937_64 rng(cap * 31 + static_cast<size_t>(metric));
      std::set<std::string> seen;  // which cases the steps covered
      for (int trial = 0; trial < 40; ++trial) {
        const auto b = static_cast<uint32_t>(rng() % kNodes);
        std::vector<uint32_t> others;
        for (uint32_t i = 0; i < kNodes; ++i)
          if (i != b) others.push_back(i);
        std::shuffle(others.begin(), others.end(), rng);
        const size_t count = cap + 1 + rng() % (2 * cap + 4);
        auto list =
            builder.select_neighbors_kept(b, std::span<const uint32_t>(others).first(count), cap);
        ASSERT_NE(list.kept, ParallelBuilder::kUnknownKept);
        for (int step = 0; step < 6; ++step) {
          // The new id: the nearest, the farthest or any id not yet in the list.
          std::vector<uint32_t> free;
          for (uint32_t i : others) {
            if (std::find(list.ids.begin(), list.ids.end(), i) == list.ids.end()) free.push_back(i);
          }
          // No node has a list, so the layer search just measures and sorts its entry points.
          const auto measured =
              builder.search_layer_with_distances(data[b], free, free.size(), 0, false);
          const uint32_t q = step % 3 == 0   ? measured.front().id
                             : step % 3 == 1 ? measured.back().id
                                             : measured[rng() % measured.size()].id;
          std::vector<uint32_t> with_q = list.ids;
          with_q.push_back(q);
          const auto want = builder.select_neighbors_heuristic(b, with_q, cap);
          const auto got = builder.prune_back_link(b, list.ids, list.kept, q, cap);
          ASSERT_EQ(got.ids, want) << "trial " << trial << " step " << step;
          const auto full =
              builder.prune_back_link(b, list.ids, ParallelBuilder::kUnknownKept, q, cap);
          ASSERT_EQ(full.ids, want);
          ASSERT_EQ(full.kept, got.kept);
          const size_t at = std::find(want.begin(), want.end(), q) - want.begin();
          seen.insert(at == want.size() ? "q dropped" : at < got.kept ? "q kept" : "q filled");
          for (size_t k = 0; k < list.kept; ++k) {
            auto it = std::find(got.ids.begin(), got.ids.end(), list.ids[k]);
            if (it - got.ids.begin() >= got.kept) seen.insert("kept id dropped");
          }
          list = got;
        }
      }
      EXPECT_TRUE(seen.count("q dropped") || cap == 1) << "cap " << cap;
      EXPECT_TRUE(seen.count("q kept"));
      EXPECT_TRUE(seen.count("kept id dropped") || cap == 1);
    }
  }
}

// Lists below the cap only grow; a list that overflows with no known count gets the full rule.
TEST(ParallelBuilder, PruneBelowCapAndWithUnknownKept) {
  ParallelBuilder builder(1, HNSWParams::with_defaults(2, 8), DistanceMetric::kL2, false);
  ASSERT_TRUE(builder.build({{0}, {1}, {2}, {3}, {-1}}, std::vector<uint8_t>(5, 1)).has_value());
  auto grown = builder.prune_back_link(0, std::vector<uint32_t>{2}, 1, 1, 2);
  EXPECT_EQ(grown.ids, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(grown.kept, ParallelBuilder::kUnknownKept);
  // [2, 1] was appended to, so nothing is known of it: from 0, 1 is kept and 2 lies behind
  // it; -1 is kept as well.
  auto pruned = builder.prune_back_link(0, grown.ids, grown.kept, 4, 2);
  EXPECT_EQ(pruned.ids, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(pruned.kept, 2);
}

// Built once with the shortcut and once pruning every list in full, a graph is the same, byte
// for byte: on the calling thread alone (the first nodes), and with a one-thread pool.
TEST(ParallelBuild, PruneShortcutLeavesTheGraphUnchanged) {
  struct Case {
    size_t n, dims;
    uint64_t m, ef;
    bool grid;
  };
  std::vector<Case> cases = {{ParallelBuilder::kSequentialNodes, 8, 4, 16, false},
                             {ParallelBuilder::kSequentialNodes, 3, 1, 8, true},
                             {ParallelBuilder::kSequentialNodes, 4, 3, 12, true}};
#if !defined(__SANITIZE_THREAD__)
  cases.push_back({2500, 8, 4, 24, false});  // the pool runs on the calling thread alone
#endif
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  for (const Case& c : cases) {
    const Vectors data =
        c.grid ? grid_vectors(c.n, c.dims, 3) : testing::clustered(c.n, c.dims, 6, 0.3f, 8, 9);
    for (DistanceMetric metric :
         {DistanceMetric::kL2, DistanceMetric::kCosine, DistanceMetric::kNegDot}) {
      SCOPED_TRACE(::testing::Message()
                   << "n " << c.n << " m " << c.m << " metric " << static_cast<int>(metric));
      auto build = [&](bool full) {
        ParallelBuilder builder(c.dims, HNSWParams::with_defaults(c.m, c.ef), metric, false);
        builder.set_full_prune(full);
        EXPECT_TRUE(builder.build(data).has_value());
        return std::move(builder).into_index();
      };
      const HNSWIndex fast = build(false);
      const HNSWIndex full = build(true);
      const auto a = fast.storage().node_bytes();
      const auto b = full.storage().node_bytes();
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
      EXPECT_EQ(fast.entry_point(), full.entry_point());
      for (uint32_t i = 0; i < fast.len(); ++i)
        ASSERT_EQ(fast.storage().upper_lists(i), full.storage().upper_lists(i)) << i;
    }
  }
}

// Huge components of mixed sign overflow the dot product to +inf and -inf in one sum, so many
// distances (base to candidate, and candidate to chosen neighbour) are NaN; a zero vector is at
// one distance from every node, so its lists are all ties. Inserting one by one and building
// on the calling thread (with and without the prune shortcut) still give one and the same
// well-formed graph.
TEST(ParallelBuild, NaNAndTiedDistancesGiveTheSameWellFormedGraphOnBothPaths) {
  const size_t n = ParallelBuilder::kSequentialNodes;
  const size_t dims = 4;
  std::mt19937_64 rng(11);
  Vectors data = testing::clustered(n, dims, 4, 0.3f, 3, 4);
  for (size_t i = 0; i < n; i += 3) {
    for (float& x : data[i]) x = (rng() & 1) ? 3e38f : -3e38f;
  }
  data[7].assign(dims, 0.0f);
  for (DistanceMetric metric : {DistanceMetric::kNegDot, DistanceMetric::kCosine}) {
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric));
    const HNSWParams params = HNSWParams::with_defaults(4, 16);
    HNSWIndex sequential = HNSWIndex::make(dims, params, metric, false).value();
    for (const auto& v : data) ASSERT_TRUE(sequential.insert(v).has_value());
    expect_well_formed(sequential);
    for (bool full : {false, true}) {
      ParallelBuilder builder(dims, params, metric, false);
      builder.set_full_prune(full);
      ASSERT_TRUE(builder.build(data).has_value());
      const HNSWIndex built = std::move(builder).into_index();
      expect_well_formed(built);
      const auto a = built.storage().node_bytes();
      const auto b = sequential.storage().node_bytes();
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0) << "full prune " << full;
      EXPECT_EQ(built.entry_point(), sequential.entry_point());
      for (uint32_t i = 0; i < built.len(); ++i)
        ASSERT_EQ(built.storage().upper_lists(i), sequential.storage().upper_lists(i)) << i;
    }
  }
}

TEST(ParallelBuilder, InsertIntoGraphNeedsAnEntryPoint) {
  ParallelBuilder builder(2, HNSWParams::with_defaults(4, 8), DistanceMetric::kL2, false);
  auto r = builder.insert_into_graph(0, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HNSWError::Kind::kEmptyIndex);
  EXPECT_EQ(builder.entry_point(), ParallelBuilder::kNoEntry);
}

// Large enough that most nodes are linked concurrently; the tsan build runs it too.
TEST(ParallelBuild, TwentyThousandVectorsBuildCleanAcrossThreads) {
  const size_t n = 20000;
  auto data = testing::clustered(n, 16, 32, 0.4f, 11, 12);
  auto queries = testing::clustered(20, 16, 32, 0.4f, 11, 13);
  for (DistanceMetric metric : {DistanceMetric::kL2, DistanceMetric::kCosine}) {
    auto built = build_graph_parallel(16, HNSWParams::with_defaults(8, 48), metric, false, data);
    ASSERT_TRUE(built.has_value());
    expect_well_formed(*built);
    EXPECT_GE(recall_at_10(*built, data, queries, 64), 0.9);
  }
}

// Nodes marked unlinked (the first few and every third, past the sequential phase too) keep
// their vector and slot but no list, none names them, the entry point is a linked node, and
// every linked node is reached from it at level 0.
TEST(ParallelBuild, UnlinkedNodesStayOutOfTheGraph) {
  const size_t n = 3000;
  auto data = testing::clustered(n, 16, 32, 0.4f, 5, 6);
  std::vector<uint8_t> unlinked(n, 0);
  for (size_t i = 0; i < n; ++i) unlinked[i] = (i < 5 || i % 3 == 0) ? 1 : 0;
  ParallelBuilder builder(16, HNSWParams::with_defaults(8, 48), DistanceMetric::kL2, false);
  ASSERT_TRUE(builder.build(data, unlinked).has_value());
  const HNSWIndex g = std::move(builder).into_index();
  const NodeStorage& s = g.storage();
  ASSERT_EQ(s.len(), n);
  ASSERT_TRUE(g.entry_point().has_value());
  EXPECT_EQ(unlinked[*g.entry_point()], 0);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(s.slot(i), i);
    EXPECT_EQ(s.vector_f32(i)[0], data[i][0]);
    if (unlinked[i] != 0) {
      EXPECT_EQ(s.level(i), 0) << i;
    }
    for (uint8_t l = 0; l < s.max_levels(); ++l) {
      const auto list = s.neighbors_at_level(i, l);
      if (unlinked[i] != 0) {
        EXPECT_TRUE(list.empty()) << "unlinked node " << i << " has a list";
      }
      for (uint32_t x : list) ASSERT_EQ(unlinked[x], 0) << "node " << i << " names " << x;
    }
  }
  std::vector<bool> reached(n, false);
  std::vector<uint32_t> todo = {*g.entry_point()};
  reached[*g.entry_point()] = true;
  while (!todo.empty()) {
    const uint32_t at = todo.back();
    todo.pop_back();
    for (uint32_t x : s.neighbors_at_level(at, 0)) {
      if (!reached[x]) {
        reached[x] = true;
        todo.push_back(x);
      }
    }
  }
  size_t unreached = 0;
  for (uint32_t i = 0; i < n; ++i) unreached += unlinked[i] == 0 && !reached[i] ? 1 : 0;
  EXPECT_EQ(unreached, 0u);
}

// Extending a graph on the builder gives the nodes, levels and slots that inserting the batch
// one by one gives (only the links may differ), keeps the old nodes' vectors, and reaches the
// recall of a fresh build; from an empty graph too, and in SQ8 mode (from a graph whose codes
// are not trained yet, and from trained ones, whose stored nodes are dequantised as read).
TEST(ParallelBuild, ExtendingAGraphMatchesSequentialInserts) {
  const size_t n = testing::kSanitized ? 1500 : 4000;
  auto data = testing::clustered(n, 16, 32, 0.4f, 7, 8);
  auto queries = testing::clustered(20, 16, 32, 0.4f, 7, 9);
  const HNSWParams params = HNSWParams::with_defaults(8, 48);
  struct Case {
    size_t before;
    DistanceMetric metric;
    bool sq8;
  };
  for (const Case& c :
       {Case{0, DistanceMetric::kL2, false}, Case{300, DistanceMetric::kL2, false},
        Case{700, DistanceMetric::kCosine, false}, Case{100, DistanceMetric::kL2, true},
        Case{700, DistanceMetric::kL2, true}, Case{700, DistanceMetric::kCosine, true}}) {
    SCOPED_TRACE(::testing::Message() << c.before << " " << int(c.metric) << " " << c.sq8);
    // Two equal graphs of the first nodes (insertion is deterministic; a copy through bytes
    // would not keep an untrained SQ8 graph's vectors).
    const auto first_nodes = [&] {
      HNSWIndex g = HNSWIndex::make(16, params, c.metric, c.sq8).value();
      for (size_t i = 0; i < c.before; ++i) EXPECT_TRUE(g.insert(data[i]).has_value());
      return g;
    };
    HNSWIndex sequential = first_nodes();
    std::vector<std::span<const float>> batch(data.begin() + c.before, data.end());
    ParallelBuilder builder(first_nodes());
    const auto extended_ok = builder.extend(batch);
    ASSERT_TRUE(extended_ok.has_value()) << extended_ok.error().message();
    const HNSWIndex extended = std::move(builder).into_index();
    for (size_t i = c.before; i < n; ++i) ASSERT_TRUE(sequential.insert(data[i]).has_value());

    ASSERT_EQ(extended.len(), n);
    EXPECT_EQ(extended.rng_state(), sequential.rng_state());
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(extended.storage().level(i), sequential.storage().level(i)) << i;
      ASSERT_EQ(extended.storage().slot(i), i);
      ASSERT_EQ(extended.storage().get_dequantized(i), sequential.storage().get_dequantized(i));
    }
    if (!c.sq8) {
      expect_well_formed(extended);
    }
    // SQ8 codes cost recall whichever way the graph is built: the bar is the inserted graph's
    // (a concurrent build varies by a few hits of the 200).
    const double floor = c.sq8 ? recall_at_10(sequential, data, queries, 64) - 0.1 : 0.9;
    EXPECT_GE(recall_at_10(extended, data, queries, 64), floor);
  }
  // A refused vector leaves the graph untouched.
  ParallelBuilder refused(HNSWIndex::make(16, params, DistanceMetric::kL2, false).value());
  const std::vector<float> short_vector(15, 0.0f);
  std::vector<std::span<const float>> bad = {data[0], short_vector};
  auto r = refused.extend(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HNSWError::Kind::kDimensionMismatch);
  EXPECT_EQ(std::move(refused).into_index().len(), 0u);
}

TEST(ParallelBuild, QuantizedBuildKeepsCodesAndFindsExactMatches) {
  const size_t n = 2000;
  auto data = testing::clustered(n, 16, 8, 0.3f, 3, 4);
  SegmentConfig config = small_config(16);
  config.quantized = true;
  auto m = SegmentManager::build_parallel_with_slots(config, data, iota_slots(n, 1000));
  ASSERT_TRUE(m.has_value());
  const NodeStorage& s = m->mutable_segment().index().storage();
  EXPECT_TRUE(s.sq8_enabled());
  EXPECT_TRUE(s.sq8_trained());
  expect_well_formed(m->mutable_segment().index());
  // Quantised distances of near neighbours can come out below the exact match's, so the match
  // is looked for among the 5 hits. The data holds a few outliers, and the parallel build links
  // in a varying order: now and then two of them are left with too few in-links to be reached
  // at ef 50 (all are found at ef 2000), as in any graph build.
  size_t found = 0;
  for (size_t i = 0; i < n; i += 97) {
    auto hits = m->search(data[i], 5, 50);
    ASSERT_TRUE(hits.has_value());
    ASSERT_FALSE(hits->empty());
    for (const auto& hit : *hits) found += hit.slot == 1000 + i;
  }
  EXPECT_GE(found, 19u);  // 21 queries
}

// An SQ8 graph trains on the first vectors of the nodes it links: placeholders of unlinked
// nodes (zeros, at worst all of the first ones) stay out of the sample, on a fresh build and on
// extending a graph not trained yet (whose own unlinked nodes stay out too); a build without
// placeholders among the first nodes keeps the first vectors. Every stored vector is quantised
// with the parameters trained.
TEST(ParallelBuild, QuantizedBuildTrainsOnTheLinkedNodes) {
  constexpr size_t kDims = 8;
  const size_t n = 1200;
  const auto data = testing::clustered(n, kDims, 16, 0.5f, 21, 22);
  const std::vector<float> zeros(kDims, 0.0f);
  const HNSWParams params = HNSWParams::with_defaults(8, 48);
  struct Case {
    const char* name;
    size_t before;                     // nodes inserted one by one before the batch
    std::function<bool(size_t)> dead;  // node i is an unlinked zero
  };
  const std::vector<Case> cases = {
      {"first 300 dead", 0, [](size_t i) { return i < 300; }},
      {"every other dead", 0, [](size_t i) { return i % 2 == 0; }},
      {"all but 100 dead", 0, [](size_t i) { return i >= 100; }},
      {"extending 100 nodes", 100, [](size_t i) { return i >= 100 && i < 500; }},
      {"extending 100 nodes, a third unlinked", 100,
       [](size_t i) { return (i < 100 && i % 3 == 1) || (i >= 100 && i < 500); }},
      {"none dead early", 0, [](size_t i) { return i >= 600 && i % 2 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const float>> vectors;
    // The vectors a graph of the linked nodes alone trains on: its first 256 (or all of them).
    std::vector<float> sample;
    for (size_t i = 0; i < n; ++i) {
      vectors.emplace_back(c.dead(i) ? std::span<const float>(zeros)
                                     : std::span<const float>(data[i]));
      if (!c.dead(i) && sample.size() < NodeStorage::kSq8TrainingVectors * kDims) {
        sample.insert(sample.end(), data[i].begin(), data[i].end());
      }
    }
    HNSWIndex g = HNSWIndex::make(kDims, params, DistanceMetric::kL2, true).value();
    for (size_t i = 0; i < c.before; ++i) {
      ASSERT_TRUE((c.dead(i) ? g.insert_unlinked(vectors[i]) : g.insert(vectors[i])).has_value());
    }
    std::vector<uint8_t> unlinked;
    for (size_t i = c.before; i < n; ++i) unlinked.push_back(c.dead(i) ? 1 : 0);
    ParallelBuilder builder(std::move(g));
    ASSERT_TRUE(builder.extend(std::span(vectors).subspan(c.before), unlinked).has_value());
    const HNSWIndex built = std::move(builder).into_index();
    const NodeStorage& s = built.storage();
    ASSERT_TRUE(s.sq8_trained());
    const auto expected =
        compression::scalar::ScalarParams::train_with_percentiles_flat(sample, kDims).value();
    EXPECT_EQ(s.sq8_params()->scale, expected.scale);
    EXPECT_EQ(s.sq8_params()->offset, expected.offset);
    std::vector<uint8_t> codes(kDims);
    for (uint32_t i = 0; i < n; ++i) {
      s.sq8_params()->quantize_into(vectors[i], codes.data());
      ASSERT_TRUE(std::equal(codes.begin(), codes.end(), s.codes(i))) << i;
    }
  }
}

// Real-size workload: 100,000 clustered vectors of dimension 128.
TEST(SlowParallelBuild, HundredThousandClusteredVectorsReachRecall) {
  const size_t n = 100000;
  auto data = testing::clustered(n, 128, 100, 0.5f, 21, 22);
  auto queries = testing::clustered(100, 128, 100, 0.5f, 21, 23);
  auto built = build_graph_parallel(128, HNSWParams::with_defaults(16, 100), DistanceMetric::kL2,
                                    false, data);
  ASSERT_TRUE(built.has_value());
  EXPECT_GE(recall_at_10(*built, data, queries, 100), 0.95);
}

}  // namespace
}  // namespace kovadb::hnsw
