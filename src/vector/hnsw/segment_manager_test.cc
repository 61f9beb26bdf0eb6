/*
 * Drives the segment manager through its public calls and checks what inserts, freezes, merges and
 * searches leave behind. The helpers at the top build a config, a manager and point sets, and
 * insert the points under consecutive slots, so a test can tell from a slot which vector a hit or
 * a node belongs to. Most tests then force a freeze, by filling the mutable segment or by calling
 * freeze_mutable(), and compare segment numbers, node counts and slots with values worked out from
 * the merge policy's defaults. Those defaults (1000 vectors together, ratio 4, eight segments)
 * decide the sizes used here, so changing one shifts which tests merge.
 */
#include "src/vector/hnsw/segment_manager.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;

// A quantised manager ignores `capacity`: its mutable segment is made without it and gets
// kDefaultSegmentCapacity.
SegmentConfig config_of(size_t dims, uint64_t capacity, DistanceMetric metric = DistanceMetric::kL2,
                        bool quantized = false) {
  SegmentConfig c;
  c.params = HNSWParams::with_defaults(8, 32);
  c.dims = dims;
  c.capacity = capacity;
  c.metric = metric;
  c.quantized = quantized;
  return c;
}

// Uses EXPECT_TRUE because the ASSERT_ macros return without a value and so compile only in
// functions returning void.
SegmentManager make_manager(const SegmentConfig& config) {
  auto m = SegmentManager::make(config);
  EXPECT_TRUE(m.has_value());
  return std::move(m).value();
}

// Inserts vectors[i] with slot first_slot + i.
void insert_all(SegmentManager& m, const std::vector<std::vector<float>>& vectors,
                uint32_t first_slot) {
  // A failed ASSERT_ leaves this helper only; the calling test goes on with fewer vectors than it
  // asked for.
  for (size_t i = 0; i < vectors.size(); ++i)
    ASSERT_TRUE(m.insert(vectors[i], first_slot + static_cast<uint32_t>(i)).has_value()) << i;
}

// Two calls with the same `dims` differ only in `n` and `seed`, so data and queries are drawn with
// otherwise equal settings.
std::vector<std::vector<float>> points(size_t n, size_t dims, uint64_t seed) {
  return testing::clustered(n, dims, 4, 0.5f, 100 + dims, seed);
}

// A multiset, so that a slot carried by two nodes shows up as a difference. slot_of() reads the
// slot list of a plainly frozen segment and the slot fields of a merged one, so this works on
// both.
std::multiset<uint32_t> frozen_slots(const FrozenSegment& f) {
  std::multiset<uint32_t> out;
  for (uint32_t i = 0; i < f.len(); ++i) out.insert(f.slot_of(i));
  return out;
}

TEST(SegmentMergePolicy, Decisions) {
  struct Case {
    std::vector<size_t> counts;
    bool merge;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{5000}, false},                   // one segment never merges
      {{100, 300}, false},               // ratio 3.0, 400 in total
      {{100, 400}, false},               // ratio exactly 4.0
      {{100, 401}, true},                // ratio 4.01
      {{600, 600}, true},                // 1200 >= 1000
      {{500, 499}, false},               // 999 in total, ratio ~1
      {{0, 3}, false},                   // ratio 3 / max(0, 1)
      {{0, 5}, true},                    // ratio 5 / max(0, 1)
      {{1, 1, 1, 1, 1, 1, 1}, false},    // seven small, equal segments
      {{1, 1, 1, 1, 1, 1, 1, 1}, true},  // eight: always merged
  };
  SegmentMergePolicy policy;
  for (const auto& c : cases) EXPECT_EQ(policy.should_merge(c.counts), c.merge) << c.counts.size();
  // Eight segments of 1000 would merge by their count and by their total, so a refusal here can
  // come only from the switch.
  policy.enabled = false;
  EXPECT_FALSE(policy.should_merge(std::vector<size_t>(8, 1000)));
}

TEST(SegmentManager, RefusesInvalidParameters) {
  // The two values take the two branches of make_mutable(); either refusal has to come out of
  // make() unchanged.
  for (bool quantized : {false, true}) {
    SegmentConfig c = config_of(4, 10, DistanceMetric::kL2, quantized);
    c.params.max_level = 0;
    auto m = SegmentManager::make(c);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "Invalid parameters: max_level must be greater than 0");
  }
}

TEST(SegmentManager, FreezesWhenFullAndMergesTheSecondFullFreeze) {
  const size_t cap = 600;
  auto data = points(2 * cap, 8, 1);
  SegmentManager m = make_manager(config_of(8, cap));
  EXPECT_EQ(m.mutable_segment().capacity(), cap);

  // Filling the segment does not freeze it: insert() compares length and capacity before it adds,
  // so at 600 of 600 the frozen list is still empty.
  insert_all(m, std::vector<std::vector<float>>(data.begin(), data.begin() + cap), 1000);
  EXPECT_TRUE(m.frozen().empty());
  // Insert cap + 1 freezes the full segment first and becomes node 0 of a fresh one.
  ASSERT_TRUE(m.insert(data[cap], 1000 + cap).has_value());
  ASSERT_EQ(m.frozen().size(), 1u);
  EXPECT_EQ(m.frozen()[0]->id(), 0u);
  EXPECT_EQ(m.frozen()[0]->len(), cap);
  EXPECT_EQ(m.mutable_segment().len(), 1u);
  EXPECT_EQ(m.mutable_segment().slots(), (std::vector<uint32_t>{1000 + cap}));
  EXPECT_EQ(m.next_segment_id(), 1u);
  EXPECT_EQ(m.len(), cap + 1);

  // The second full freeze gives two segments of 1200 vectors together: merged at once into
  // one segment numbered 2, with every slot and renumbered nodes.
  insert_all(m, std::vector<std::vector<float>>(data.begin() + cap + 1, data.end()),
             1000 + cap + 1);
  // The 599 vectors just added to the one already there fill the segment again. This insert
  // freezes it as number 1; 600 + 600 = 1200 reaches the threshold of 1000, and the merged segment
  // takes number 2, leaving 3 as the next.
  ASSERT_TRUE(m.insert(std::vector<float>(8, 0.0f), 5).has_value());
  ASSERT_EQ(m.frozen().size(), 1u);
  const FrozenSegment& merged = *m.frozen()[0];
  EXPECT_EQ(merged.id(), 2u);
  EXPECT_EQ(m.next_segment_id(), 3u);
  EXPECT_EQ(merged.len(), 2 * cap);
  std::multiset<uint32_t> expected;
  for (uint32_t i = 0; i < 2 * cap; ++i) expected.insert(1000 + i);
  EXPECT_EQ(frozen_slots(merged), expected);
  EXPECT_EQ(m.mutable_segment().slots(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(m.len(), 2 * cap + 1);

  // Every vector is still found, each at distance 0 from itself.
  for (size_t i = 0; i < data.size(); i += 37) {
    // The step of 37 samples both halves of the merged segment, the copied graph and the nodes
    // linked into it.
    auto hits = m.search(data[i], 1, 32);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].slot, 1000 + i);
    // Exact equality holds because the merge carries full-precision vectors over unchanged.
    EXPECT_EQ((*hits)[0].distance, 0.0f);
  }
}

// A batch goes into the full-precision mutable segment whatever its fill, the capacity
// raised to hold it, so that a store loaded in batches grows one graph; the next single
// insert freezes it. An SQ8 segment takes a batch as inserting it one by one would. A merge
// links the smaller segment into a copy of the larger one, keeping every slot and vector. A
// refused vector leaves the manager as it was.
TEST(SegmentManager, BatchInsertGrowsTheMutableSegmentOrFollowsSequentialInserts) {
  const size_t cap = 1000;
  // For the full-precision pass: 300 vectors go in one by one, the other 2500 as one batch.
  auto data = points(2800, 8, 21);
  auto more = points(1200, 8, 22);
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "sq8" : "f32");
    // The quantised pass has to fill a segment of 100000 nodes, so it is left out when kSanitized
    // is set.
    if (quantized && testing::kSanitized) continue;
    SegmentConfig config = config_of(8, cap, DistanceMetric::kL2, quantized);
    // Quantised segments have the default capacity: the batch fills the last 200 places and
    // goes on in a fresh segment.
    const size_t full = quantized ? kDefaultSegmentCapacity - 200 : 300;
    // This overwrites the data of the full-precision pass, which has to come first in the loop. Of
    // the 101000 points, 99800 are built in at once and 1200 form the batch: 200 fill the segment
    // and 1000 go into the next.
    if (quantized) data = points(kDefaultSegmentCapacity + 1000, 8, 23);
    std::vector<uint32_t> head(full);
    for (uint32_t i = 0; i < full; ++i) head[i] = i;
    SegmentManager batch =
        quantized
            ? SegmentManager::build_parallel_with_slots(
                  config, std::vector<std::vector<float>>(data.begin(), data.begin() + full), head)
                  .value()
            : make_manager(config);
    if (!quantized) {
      insert_all(batch, std::vector<std::vector<float>>(data.begin(), data.begin() + full), 0);
    }
    // Spans into `data`, which therefore must not be reassigned or resized until the batch has
    // been inserted.
    std::vector<std::span<const float>> rest(data.begin() + full, data.end());
    std::vector<uint32_t> slots(rest.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<uint32_t>(full + i);

    // The bad vector is put last, so a check made while linking would already have inserted the
    // ones before it. `bad` has to outlive the span that points to it.
    std::vector<float> bad = data[0];
    bad[3] = std::nanf("");
    std::vector<std::span<const float>> refused = rest;
    refused.back() = bad;
    auto r = batch.insert_batch(refused, slots);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HNSWError::Kind::kInvalidVector);
    EXPECT_EQ(batch.len(), full);
    // The capacity is unchanged too, as insert_batch() checks the vectors before it raises the
    // capacity.
    EXPECT_EQ(batch.mutable_segment().capacity(), quantized ? kDefaultSegmentCapacity : cap);

    // In full precision the capacity rises to 300 + 2500 = 2800 and one run takes the whole batch.
    // In SQ8 the first run is min(200, 1200) = 200, then comes a freeze and a second run of 1000.
    // The merge policy waits for the end of the batch's own recording and then finds a single
    // segment, which it leaves alone.
    ASSERT_TRUE(batch.insert_batch(rest, slots).has_value());
    EXPECT_EQ(batch.len(), data.size());
    std::vector<uint32_t> all(data.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    if (quantized) {
      // Filled up to the capacity, frozen, and the rest in a fresh segment.
      ASSERT_EQ(batch.frozen().size(), 1u);
      EXPECT_EQ(batch.frozen()[0]->len(), kDefaultSegmentCapacity);
      EXPECT_EQ(batch.mutable_segment().len(), data.size() - kDefaultSegmentCapacity);
    } else {
      EXPECT_TRUE(batch.frozen().empty());
      EXPECT_EQ(batch.mutable_segment().slots(), all);
      EXPECT_EQ(batch.mutable_segment().capacity(), data.size());
      // The next insert freezes the grown segment; filling the next one merges the two.
      insert_all(batch, more, static_cast<uint32_t>(data.size()));
      // The first vector of `more` freezes the 2800 nodes as number 0, and the 1001st freezes the
      // next 1000 as number 1. Their ratio is only 2.8, but 3800 together exceeds the threshold,
      // so they merge as number 2; the last 200 vectors stay mutable.
      ASSERT_EQ(batch.frozen().size(), 1u);
      const FrozenSegment& merged = *batch.frozen()[0];
      EXPECT_EQ(merged.id(), 2u);
      ASSERT_EQ(merged.len(), data.size() + cap);
      // Node id and slot agree here because the 2800-node segment is the larger and holds slots 0
      // to 2799, and the linked nodes follow with 2800 to 3799. With the smaller segment as the
      // base the order would differ.
      for (uint32_t node = 0; node < merged.len(); ++node) {
        const uint32_t slot = merged.storage().slot(node);
        // The larger segment's nodes keep their ids; the other's follow in order.
        ASSERT_EQ(slot, node);
        const auto v = merged.storage().vector_f32(node);
        const auto& original = slot < data.size() ? data[slot] : more[slot - data.size()];
        ASSERT_TRUE(std::equal(v.begin(), v.end(), original.begin())) << node;
      }
    }
    size_t found = 0, asked = 0;
    for (size_t i = 0; i < data.size(); i += quantized ? 97 : 3) {
      auto hits = batch.search(data[i], 1, 32);
      ASSERT_TRUE(hits.has_value());
      ++asked;
      found += hits->size() == 1 && (*hits)[0].slot == i;
    }
    // The graph search is approximate, so a share of hits is asked for rather than every one. SQ8
    // gets a lower bound because its codes shift the stored vectors, which can bring a neighbour
    // nearer to the query than the vector itself.
    EXPECT_GE(double(found), (quantized ? 0.9 : 0.99) * double(asked));
  }
}

TEST(SegmentManager, EmptyFreezeUsesNoNumberAndUnequalSegmentsMerge) {
  SegmentManager m = make_manager(config_of(4, 10000));
  // With no nodes the mutable segment is merely replaced, so neither the frozen list nor the next
  // number changes. The capacity of 10000 is never reached in this test, so each freeze is an
  // explicit one.
  ASSERT_TRUE(m.freeze_mutable().has_value());
  EXPECT_TRUE(m.frozen().empty());
  EXPECT_EQ(m.next_segment_id(), 0u);

  insert_all(m, points(100, 4, 2), 0);
  ASSERT_TRUE(m.freeze_mutable().has_value());
  insert_all(m, points(300, 4, 3), 100);
  ASSERT_TRUE(m.freeze_mutable().has_value());
  // 100 and 300: ratio 3.0, 400 together: kept apart.
  ASSERT_EQ(m.frozen().size(), 2u);
  EXPECT_EQ(m.frozen()[0]->id(), 0u);
  EXPECT_EQ(m.frozen()[1]->id(), 1u);
  ASSERT_TRUE(m.freeze_mutable().has_value());  // empty again: no number, still two
  EXPECT_EQ(m.frozen().size(), 2u);
  EXPECT_EQ(m.next_segment_id(), 2u);

  SegmentManager u = make_manager(config_of(4, 10000));
  insert_all(u, points(100, 4, 4), 0);
  ASSERT_TRUE(u.freeze_mutable().has_value());
  // One vector past the limit of 4 * 100 = 400. The 501 vectors together stay below 1000, so the
  // ratio alone causes this merge. The two parts had taken numbers 0 and 1.
  insert_all(u, points(401, 4, 5), 100);
  ASSERT_TRUE(u.freeze_mutable().has_value());
  // 100 and 401: ratio 4.01: merged into segment 2.
  ASSERT_EQ(u.frozen().size(), 1u);
  EXPECT_EQ(u.frozen()[0]->id(), 2u);
  EXPECT_EQ(u.frozen()[0]->len(), 501u);
  EXPECT_EQ(u.len(), 501u);
}

TEST(SegmentManager, FreezingKeepsLinksLevelsVectorsAndSlots) {
  auto data = points(300, 6, 6);
  SegmentManager m = make_manager(config_of(6, 10000));
  insert_all(m, data, 50);
  // This refers to the manager's mutable graph, which the freeze replaces by an empty one. Links,
  // levels and entry point are therefore copied out before freeze_mutable(), and `g` is not read
  // after it.
  const HNSWIndex& g = m.mutable_segment().index();
  std::vector<std::vector<std::vector<uint32_t>>> lists(g.len());
  std::vector<uint8_t> levels(g.len());
  for (uint32_t i = 0; i < g.len(); ++i) {
    levels[i] = g.storage().level(i);
    // The bound is inclusive: a node of level 2 has lists at levels 0, 1 and 2.
    for (uint8_t l = 0; l <= levels[i]; ++l)
      lists[i].push_back(g.storage().neighbors_at_level(i, l));
  }
  const auto entry = g.entry_point();
  ASSERT_TRUE(m.freeze_mutable().has_value());
  const FrozenSegment& f = *m.frozen()[0];
  EXPECT_FALSE(f.storage().sq8_enabled());
  EXPECT_EQ(f.entry_point(), entry);
  ASSERT_EQ(f.len(), data.size());
  for (uint32_t i = 0; i < f.len(); ++i) {
    // The slots start at 50, so a node id returned in place of its slot would be noticed.
    EXPECT_EQ(f.slot_of(i), 50 + i);
    EXPECT_EQ(f.storage().level(i), levels[i]);
    for (uint8_t l = 0; l <= levels[i]; ++l)
      EXPECT_EQ(f.storage().neighbors_at_level(i, l), lists[i][l]) << i << " " << int(l);
    auto v = f.storage().vector_f32(i);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), data[i].begin()));
  }
}

TEST(SegmentManager, FrozenDistancesMatchTheMutableSegment) {
  // Query (3, 4) against a stored (0, 0): Euclidean distance 5 from either segment kind.
  for (bool freeze : {false, true}) {
    SegmentManager m = make_manager(config_of(2, 100));
    ASSERT_TRUE(m.insert(std::vector<float>{0, 0}, 9).has_value());
    if (freeze) {
      ASSERT_TRUE(m.freeze_mutable().has_value());
    }
    auto hits = m.search(std::vector<float>{3, 4}, 1, 10);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].distance, 5.0f) << freeze;
    EXPECT_EQ((*hits)[0].slot, 9u);
  }
  // Every metric: the same vectors give the same distances, frozen or not.
  auto data = points(200, 8, 7);
  auto queries = points(5, 8, 8);
  for (DistanceMetric metric :
       {DistanceMetric::kL2, DistanceMetric::kCosine, DistanceMetric::kNegDot}) {
    // Both managers get the same inserts in the same order; the one difference is that the second
    // is frozen before the queries.
    SegmentManager live = make_manager(config_of(8, 1000, metric));
    SegmentManager frozen = make_manager(config_of(8, 1000, metric));
    insert_all(live, data, 0);
    insert_all(frozen, data, 0);
    ASSERT_TRUE(frozen.freeze_mutable().has_value());
    for (const auto& q : queries) {
      // The width of 200 equals the number of stored vectors, which keeps the search broad for
      // these five hits.
      auto a = live.search(q, 5, 200);
      auto b = frozen.search(q, 5, 200);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->size(), b->size());
      for (size_t i = 0; i < a->size(); ++i) {
        EXPECT_NEAR((*a)[i].distance, (*b)[i].distance, 1e-4f) << static_cast<int>(metric);
        if (i + 1 < b->size()) {
          EXPECT_LE((*b)[i].distance, (*b)[i + 1].distance);
        }
      }
    }
  }
}

TEST(SegmentManager, EqualDistancesPutMutableHitsFirstThenFrozenInListOrder) {
  SegmentManager m = make_manager(config_of(2, 10000));
  const std::vector<float> v = {1, 1};
  ASSERT_TRUE(m.insert(v, 10).has_value());
  ASSERT_TRUE(m.freeze_mutable().has_value());
  ASSERT_TRUE(m.insert(v, 11).has_value());
  ASSERT_TRUE(m.freeze_mutable().has_value());  // 1 and 1: not merged
  ASSERT_EQ(m.frozen().size(), 2u);
  ASSERT_TRUE(m.insert(v, 12).has_value());
  // Each of the three copies of (1, 1) lies at the same distance, the square root of 2, so the
  // order of the hits comes from the tie rule alone. search() gathers slot 12 from the mutable
  // segment, then 10 and 11 from the frozen list, and its stable sort keeps that order.
  auto hits = m.search(std::vector<float>{2, 2}, 3, 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].slot, 12u);
  EXPECT_EQ((*hits)[1].slot, 10u);
  EXPECT_EQ((*hits)[2].slot, 11u);
  EXPECT_EQ((*hits)[0].distance, (*hits)[2].distance);
}

TEST(SegmentManager, SearchEdgesAndErrors) {
  SegmentManager m = make_manager(config_of(3, 4));
  auto none = m.search(std::vector<float>{1, 2, 3}, 5, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto data = points(10, 3, 9);
  // Inserts 5 and 9 each freeze four vectors. Two segments of 4 have ratio 1 and 8 vectors
  // together, so they stay apart and the search below has three graphs to combine.
  insert_all(m, data, 0);  // capacity 4: two frozen segments and two mutable nodes
  EXPECT_EQ(m.len(), 10u);
  // k beyond the vector count: every vector, sorted.
  auto all = m.search(data[0], 50, 50);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 10u);
  std::set<uint32_t> slots;
  for (size_t i = 0; i < all->size(); ++i) {
    slots.insert((*all)[i].slot);
    if (i > 0) {
      EXPECT_LE((*all)[i - 1].distance, (*all)[i].distance);
    }
  }
  // Ten hits with ten different slots: no vector is missing and none is reported by two segments.
  EXPECT_EQ(slots.size(), 10u);

  // A frozen segment without nodes, or without an entry point, yields nothing.
  std::vector<SegmentSearchResult> out;
  // The manager never freezes an empty segment, so this state is built directly. `out` is shared
  // by both searches, as a segment's search appends to it, and is checked once after the second.
  FrozenSegment empty(NodeStorage::make(3, 8, 8), std::nullopt, 0, HNSWParams::with_defaults(8, 32),
                      DistanceMetric::kL2);
  ASSERT_TRUE(empty.search(data[0], 5, 10, out).has_value());
  // Holds a node and its vector but is given no entry point, so the layered search has nowhere to
  // start.
  NodeStorage one = NodeStorage::make(3, 8, 8);
  one.allocate_node();
  one.set_vector(0, data[0]);
  FrozenSegment no_entry(std::move(one), std::nullopt, 1, HNSWParams::with_defaults(8, 32),
                         DistanceMetric::kL2);
  ASSERT_TRUE(no_entry.search(data[0], 5, 10, out).has_value());
  EXPECT_TRUE(out.empty());

  struct Case {
    std::vector<float> query;
    size_t k, ef;
    std::string message;
  };
  // The first query is wrong twice, with k = 0 and two components instead of three. The expected
  // message fixes the order of the checks: search parameters before dimension.
  const std::vector<Case> cases = {
      {{1, 2}, 0, 10, "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},
      {{1, 2, 3}, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {{1, 2}, 1, 5, "Dimension mismatch: expected 3, got 2"},
      {{1, NAN, 3}, 1, 5, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const auto& c : cases) {
    auto r = m.search(c.query, c.k, c.ef);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SegmentManager, InsertErrorsChangeNothing) {
  SegmentManager m = make_manager(config_of(3, 100));
  ASSERT_TRUE(m.insert(std::vector<float>{1, 2, 3}, 7).has_value());
  auto wrong = m.insert(std::vector<float>{1, 2}, 8);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Dimension mismatch: expected 3, got 2");
  auto inf = m.insert(std::vector<float>{1, INFINITY, 3}, 8);
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().kind(), HNSWError::Kind::kInvalidVector);
  // insert() adds the slot only after the graph has accepted the vector, so a refusal leaves node
  // count and slot list equally long.
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m.mutable_segment().slots(), (std::vector<uint32_t>{7}));
}

// A full-precision graph over the dequantised vectors of an SQ8 graph, with its links, levels,
// slots and entry point: what a frozen quantised segment used to hold.
HNSWIndex dequantized_copy(const HNSWIndex& g) {
  // Nodes are allocated in id order, so each copy has the id of its source and the neighbour lists
  // can be taken over as they are.
  const NodeStorage& src = g.storage();
  NodeStorage dst = NodeStorage::make(src.dims(), src.m(), src.max_levels());
  for (uint32_t id = 0; id < src.len(); ++id) {
    dst.allocate_node();
    // Dereferenced without a check: the source graph must have a readable vector for each node.
    dst.set_vector(id, *src.get_dequantized(id));
    dst.set_neighbors_at_level(id, 0, src.level0_neighbors(id));
    dst.set_level(id, src.level(id));
    const NodeStorage::UpperLists& upper = src.upper_lists(id);
    // The upper lists start at level 1, so the list of level l is entry l - 1; level 0 was copied
    // separately above.
    for (size_t l = 1; l <= upper.size(); ++l)
      dst.set_neighbors_at_level(id, static_cast<uint8_t>(l), upper[l - 1]);
    dst.set_slot(id, src.slot(id));
  }
  return HNSWIndex::from_parts(std::move(dst), g.entry_point(), g.params(), g.rng_state(),
                               g.metric());
}

// A frozen SQ8 segment finds what a full-precision copy of its dequantised vectors finds: the
// same hits with the same distances, bit for bit, for every metric.
TEST(SegmentManager, FrozenQuantizedSegmentsSearchAsTheirDequantizedCopy) {
  const size_t dims = 24;
  auto data = testing::clustered(1500, dims, 12, 0.3f, 31, 32);
  auto queries = testing::clustered(20, dims, 12, 0.3f, 31, 33);
  for (DistanceMetric metric :
       {DistanceMetric::kL2, DistanceMetric::kCosine, DistanceMetric::kNegDot}) {
    SCOPED_TRACE(static_cast<int>(metric));
    // The 10 is ignored for SQ8, so the 1500 vectors stay in one segment until the explicit
    // freeze.
    SegmentManager m = make_manager(config_of(dims, 10, metric, true));
    insert_all(m, data, 5);
    ASSERT_TRUE(m.freeze_mutable().has_value());
    ASSERT_EQ(m.frozen().size(), 1u);
    const FrozenSegment& frozen = *m.frozen()[0];
    // Before training the segment would read back its buffered full-precision vectors, and the
    // comparison would say nothing about codes.
    ASSERT_TRUE(frozen.storage().sq8_trained());
    const HNSWIndex copy = dequantized_copy(frozen.graph());
    for (const auto& q : queries) {
      std::vector<SegmentSearchResult> got;
      ASSERT_TRUE(frozen.search(q, 10, 40, got).has_value());
      auto want = copy.search(q, 10, 40);
      ASSERT_TRUE(want.has_value());
      ASSERT_EQ(got.size(), want->size());
      for (size_t i = 0; i < got.size(); ++i) {
        // The copy reports node ids, because a plainly frozen segment's slot fields hold them.
        // slot_of() turns them into record slots, here node id + 5.
        EXPECT_EQ(got[i].slot, frozen.slot_of((*want)[i].id)) << i;
        // Comparing the bits is stricter than comparing floats, which would take 0.0 and -0.0 as
        // equal.
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                  std::bit_cast<uint32_t>((*want)[i].distance))
            << i;
      }
    }
  }
}

TEST(SegmentManager, QuantizedSegmentsFreezeAsCodesAndKeepExactMatchesFirst) {
  const size_t dims = 32;
  SegmentConfig config = config_of(dims, 10, DistanceMetric::kL2, true);
  SegmentManager m = make_manager(config);
  // Quantised mutable segments ignore the configured capacity.
  EXPECT_EQ(m.mutable_segment().capacity(), kDefaultSegmentCapacity);
  EXPECT_TRUE(m.mutable_segment().index().storage().sq8_enabled());

  // A frozen quantised segment is the SQ8 graph itself: no full-precision copy of its
  // vectors. Before training (fewer than 256 vectors) it reads back the buffered vectors.
  auto early = testing::random_vectors(100, dims, 10);
  insert_all(m, early, 0);
  // The address of the first record. Finding it unchanged after the freeze shows that the storage
  // was moved and not copied.
  const uint8_t* records = m.mutable_segment().index().storage().record(0);
  ASSERT_TRUE(m.freeze_mutable().has_value());
  ASSERT_EQ(m.frozen().size(), 1u);
  const NodeStorage& first = m.frozen()[0]->storage();
  EXPECT_TRUE(first.sq8_enabled());
  EXPECT_EQ(first.record(0), records);
  for (uint32_t i = 0; i < early.size(); ++i) {
    EXPECT_EQ(m.frozen()[0]->slot_of(i), i);
    EXPECT_EQ(first.get_dequantized(i), early[i]) << i;
  }

  // After training, merged with the first: one SQ8 segment of every slot, whose dequantised
  // vectors are never zero and lie nearest to their own originals.
  auto trained = testing::random_vectors(900, dims, 11);
  insert_all(m, trained, 100);
  ASSERT_TRUE(m.freeze_mutable().has_value());  // 100 + 900 = 1000 together: merged
  ASSERT_EQ(m.frozen().size(), 1u);
  EXPECT_EQ(m.frozen()[0]->id(), 2u);
  // The 900-vector segment is the larger and serves as the base: nodes 0 to 899 carry slots 100 to
  // 999, and the 100 early vectors follow as nodes 900 to 999 with slots 0 to 99. Node ids and
  // slots differ, so originals are looked up by slot.
  const FrozenSegment& merged = *m.frozen()[0];
  ASSERT_EQ(merged.len(), 1000u);
  EXPECT_TRUE(merged.storage().sq8_enabled());
  EXPECT_TRUE(merged.storage().sq8_trained());
  auto original_of = [&](uint32_t slot) -> const std::vector<float>& {
    return slot < 100 ? early[slot] : trained[slot - 100];
  };
  std::set<uint32_t> slots;
  size_t nearest_own = 0;
  for (uint32_t i = 0; i < merged.len(); ++i) {
    const uint32_t slot = merged.storage().slot(i);
    ASSERT_LT(slot, 1000u);
    slots.insert(slot);
    const std::optional<std::vector<float>> v = merged.storage().get_dequantized(i);
    ASSERT_TRUE(v.has_value());
    EXPECT_GT(distance::norm_squared(*v), 0.0f) << slot;
    const float own = distance::l2_distance_squared(*v, original_of(slot));
    bool nearest = true;
    // Stops at the first other original that is at least as near; a tie counts as not nearest.
    for (uint32_t other = 0; other < 1000 && nearest; ++other)
      nearest = other == slot || own < distance::l2_distance_squared(*v, original_of(other));
    nearest_own += nearest;
  }
  EXPECT_EQ(slots.size(), 1000u);
  EXPECT_EQ(nearest_own, 1000u);

  auto late = testing::random_vectors(300, dims, 12);
  insert_all(m, late, 1000);
  // Slots 0 to 99 are early vectors, 100 to 999 trained ones, both in the merged segment; 1000 to
  // 1299 are late ones, still in the mutable segment. The step of 29 samples all three groups.
  for (size_t i = 0; i < 1300; i += 29) {
    const auto& q = i < 100 ? early[i] : (i < 1000 ? trained[i - 100] : late[i - 1000]);
    auto hits = m.search(q, 10, 64);
    ASSERT_TRUE(hits.has_value());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].slot, i);
  }
}

TEST(SegmentManager, RecallAcrossManySegments) {
  const size_t dims = 16;
  auto data = testing::clustered(3000, dims, 16, 0.4f, 13, 14);
  // The freezes at inserts 401 and 801 give 400 + 400 = 800 vectors, kept apart. The third, at
  // 1201, reaches 1200 and merges, and each later freeze of 400 merges at once. After 3000 inserts
  // one frozen segment of 2800 and 200 mutable nodes are left, the product of repeated merging.
  SegmentManager m = make_manager(config_of(dims, 400));
  insert_all(m, data, 0);
  EXPECT_GE(m.frozen().size(), 1u);
  auto queries = testing::clustered(30, dims, 16, 0.4f, 13, 15);
  double total = 0.0;
  for (const auto& q : queries) {
    // The true neighbours are indices into `data`. They can be compared with slots because the
    // inserts started at slot 0.
    auto truth = testing::exact_knn(data, q, 10, DistanceMetric::kL2);
    auto hits = m.search(q, 10, 64);
    ASSERT_TRUE(hits.has_value());
    std::vector<uint32_t> found;
    for (const auto& h : *hits) found.push_back(h.slot);
    total += testing::overlap(found, truth);
  }
  EXPECT_GE(total / 30.0, 0.9);
}

TEST(SegmentManager, ParallelBuildBecomesTheMutableSegmentWithItsSlots) {
  auto data = points(600, 4, 15);
  std::vector<uint32_t> slots(600);
  // Doubled, so that no node but the first has its own id as slot; a lost slot list, for which
  // slot_of() falls back to the id, would fail below.
  for (uint32_t i = 0; i < 600; ++i) slots[i] = 2 * i;
  // The configured capacity of 50 does not split the batch: the built segment gets max(600,
  // 100000). `data` is passed by value, so it can still supply the query later.
  auto m = SegmentManager::build_parallel_with_slots(config_of(4, 50), data, slots);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->mutable_segment().capacity(), kDefaultSegmentCapacity);
  ASSERT_TRUE(m->freeze_mutable().has_value());
  ASSERT_EQ(m->frozen().size(), 1u);
  for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(m->frozen()[0]->slot_of(i), 2 * i);
  // The next mutable segment takes the configured capacity.
  EXPECT_EQ(m->mutable_segment().capacity(), 50u);
  auto hits = m->search(data[17], 1, 16);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ((*hits)[0].slot, 34u);
}

TEST(SegmentManager, ConcurrentSearchesAgreeWithOneThread) {
  auto data = points(1000, 8, 19);
  SegmentManager m = make_manager(config_of(8, 300));  // three frozen segments of 300
  insert_all(m, data, 0);
  // Three segments of 300 hold 900 vectors together, just below the merge threshold, and the last
  // 100 stay mutable. Each search thus reads four graphs.
  ASSERT_EQ(m.frozen().size(), 3u);
  auto queries = points(40, 8, 20);
  std::vector<std::vector<SegmentSearchResult>> expected;
  // Computed before any thread starts, as the single-threaded reference.
  for (const auto& q : queries) expected.push_back(m.search(q, 10, 40).value());
  std::vector<std::thread> threads;
  std::atomic<size_t> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The threads count differences in an atomic instead of asserting; a fatal assertion would
      // only leave the lambda. Distances are compared exactly, since the same graph and query must
      // give the same result however the searches interleave.
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < queries.size(); ++i) {
          auto hits = m.search(queries[i], 10, 40);
          bool same = hits.has_value() && hits->size() == expected[i].size();
          for (size_t j = 0; same && j < hits->size(); ++j)
            same = (*hits)[j].slot == expected[i][j].slot &&
                   (*hits)[j].distance == expected[i][j].distance;
          if (!same) mismatches.fetch_add(1);
        }
    });
  // The threads use `m`, `queries` and `expected` by reference, so they are joined before the
  // count is read and before these go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

// The store's capacity: the 100001st insert freezes the first 100000 vectors into segment 0
// and becomes node 0 of a fresh mutable segment; the second full freeze merges; a parallel
// build of more than 100000 vectors gets their count as capacity.
TEST(SlowSegmentManager, RealCapacityFreezeAndBuiltCapacity) {
  const size_t cap = kDefaultSegmentCapacity;
  auto data = testing::clustered(cap + 1, 2, 8, 0.5f, 16, 17, 2);
  SegmentConfig config = config_of(2, cap);
  config.params = HNSWParams::with_defaults(4, 8);
  SegmentManager m = make_manager(config);
  insert_all(m, std::vector<std::vector<float>>(data.begin(), data.begin() + cap), 0);
  EXPECT_TRUE(m.frozen().empty());
  ASSERT_TRUE(m.insert(data[cap], cap).has_value());
  ASSERT_EQ(m.frozen().size(), 1u);
  EXPECT_EQ(m.frozen()[0]->id(), 0u);
  EXPECT_EQ(m.frozen()[0]->len(), cap);
  EXPECT_EQ(m.mutable_segment().len(), 1u);
  EXPECT_EQ(m.mutable_segment().slots(), (std::vector<uint32_t>{static_cast<uint32_t>(cap)}));

  // The second full freeze (two segments, 200000 vectors together) merges at once into
  // segment 2 that keeps every slot.
  auto more = testing::clustered(cap, 2, 8, 0.5f, 16, 18, 2);
  // The mutable segment already holds one vector, so cap - 1 more fill it exactly, with slots
  // 100001 to 199999. The last vector, slot 200000, then causes the second freeze.
  insert_all(m, std::vector<std::vector<float>>(more.begin(), more.end() - 1),
             static_cast<uint32_t>(cap + 1));
  ASSERT_TRUE(m.insert(more.back(), 2 * cap).has_value());
  ASSERT_EQ(m.frozen().size(), 1u);
  EXPECT_EQ(m.frozen()[0]->id(), 2u);
  ASSERT_EQ(m.frozen()[0]->len(), 2 * cap);
  // The merged segment has 2 * cap nodes for the slots 0 to 2 * cap - 1. A repeated slot would
  // leave another one unmarked, so a full count shows that each occurs once.
  std::vector<bool> seen(2 * cap, false);
  for (uint32_t i = 0; i < 2 * cap; ++i) seen[m.frozen()[0]->slot_of(i)] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<std::ptrdiff_t>(2 * cap));
  EXPECT_EQ(m.mutable_segment().slots(), (std::vector<uint32_t>{static_cast<uint32_t>(2 * cap)}));

  std::vector<uint32_t> slots(cap + 1);
  for (uint32_t i = 0; i <= cap; ++i) slots[i] = i;
  auto built = SegmentManager::build_parallel_with_slots(config, data, slots);
  ASSERT_TRUE(built.has_value());
  // max(100001, 100000) = 100001: the built segment is exactly full, so the single insert below
  // freezes it before adding its vector.
  EXPECT_EQ(built->mutable_segment().capacity(), cap + 1);
  ASSERT_TRUE(built->insert(std::vector<float>{0, 0}, 7).has_value());
  ASSERT_EQ(built->frozen().size(), 1u);
  EXPECT_EQ(built->frozen()[0]->len(), cap + 1);
  EXPECT_EQ(built->mutable_segment().len(), 1u);
}

}  // namespace
}  // namespace kovadb::hnsw
