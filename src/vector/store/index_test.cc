// The store's vector index: how it is made, written, searched and rebuilt.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/fault_point.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/search.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using distance::DistanceMetric;
using nlohmann::json;
using testutil::build;
using testutil::build_with_dims;
using testutil::item;
using testutil::result_ids;

std::vector<Record> numbered_items(const std::vector<std::vector<float>>& vectors,
                                   const std::string& prefix = "v") {
  std::vector<Record> items;
  for (size_t i = 0; i < vectors.size(); ++i) {
    items.push_back(item(prefix + std::to_string(i), vectors[i], json{{"i", int(i)}}));
  }
  return items;
}

VectorStore graph_store(uint64_t dims) {
  VectorStoreOptions options;
  options.dimensions = dims;
  options.m = 16;
  return build(options);
}

TEST(StoreIndexTest, EagerGraphRule) {
  struct Case {
    uint64_t dims;
    std::optional<uint64_t> m;
    std::optional<uint64_t> ef_construction;
    bool quantization;
    bool graph;
  };
  const Case cases[] = {
      {128, std::nullopt, std::nullopt, false, false},
      {128, 16, std::nullopt, false, true},
      {128, std::nullopt, 200, false, true},
      {128, 16, std::nullopt, true, false},
      {0, 16, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    VectorStoreOptions options;
    options.dimensions = c.dims;
    options.m = c.m;
    options.ef_construction = c.ef_construction;
    options.quantization = c.quantization;
    VectorStore store = build(options);
    EXPECT_EQ(store.hnsw_index() != nullptr, c.graph) << c.dims;
    EXPECT_EQ(store.segments(), nullptr);
    if (c.graph) {
      EXPECT_EQ(store.hnsw_index()->max_elements(), 10000u);
      EXPECT_EQ(store.hnsw_index()->dimensions(), c.dims);
    }
  }
  VectorStoreOptions bad;
  bad.dimensions = 8;
  bad.m = 32;
  bad.ef_construction = 10;
  auto refused = bad.build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Invalid parameters: ef_construction must be >= M");
}

TEST(StoreIndexTest, FirstWriteMakesSegments) {
  for (bool quantised : {false, true}) {
    VectorStoreOptions options;
    options.quantization = quantised;
    VectorStore store = build(options);
    ASSERT_TRUE(store.set("a", {1, 2, 3}, json::object()).has_value());
    ASSERT_NE(store.segments(), nullptr);
    EXPECT_EQ(store.hnsw_index(), nullptr);
    EXPECT_EQ(store.dimensions(), 3u);
    EXPECT_EQ(store.segments()->mutable_segment().index().storage().sq8_enabled(), quantised);
  }

  VectorStore batch = build_with_dims(0);
  auto slots = batch.set_batch(numbered_items(testing::random_vectors(1000, 4, 1)));
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ((*slots)[i], i);
  ASSERT_NE(batch.segments(), nullptr);
  EXPECT_EQ(batch.segments()->len(), 1000u);
}

TEST(StoreIndexTest, FirstSegmentsTakeInRecordsHeldWithoutIndex) {
  VectorStore store = build_with_dims(2);
  // Records in the table without any index, as a compaction leaves them.
  ASSERT_TRUE(store.mutable_record_store().upsert("old", {5, 5}).has_value());
  ASSERT_TRUE(store.set("new", {0, 0}, json::object()).has_value());
  ASSERT_NE(store.segments(), nullptr);
  EXPECT_EQ(store.segments()->len(), 2u);
  const std::vector<float> q = {5, 5};
  auto hits = store.search_with_options_readonly(q, 1, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(result_ids(hits.value()), (std::vector<std::string>{"old"}));

  VectorStore batch = build_with_dims(2);
  ASSERT_TRUE(batch.mutable_record_store().upsert("old", {5, 5}).has_value());
  std::vector<Record> items;
  items.push_back(item("new", {0, 0}));
  ASSERT_TRUE(batch.set_batch(std::move(items)).has_value());
  EXPECT_EQ(batch.segments()->len(), 2u);
}

TEST(StoreIndexTest, GraphStaysInStepWithSlotsAfterRefusedVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VectorStore store = graph_store(3);
  ASSERT_TRUE(store.set("a", {1, 2, 3}, json::object()).has_value());
  auto refused = store.set("b", {1, nan, 3}, json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Vector contains invalid values (NaN or Infinity)");
  std::vector<Record> items;
  items.push_back(item("c", {0, 0, 0}));
  items.push_back(item("d", {nan, 0, 0}));
  EXPECT_FALSE(store.set_batch(std::move(items)).has_value());
  std::vector<Record> wrong;
  wrong.push_back(item("c", {0, 0, 0}));
  wrong.push_back(item("d", {1, 2, 3, 4}));
  auto r = store.set_batch(std::move(wrong));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Vector 1 dimension mismatch: expected 3, got 4");

  ASSERT_TRUE(store.set("e", {3, 2, 1}, json::object()).has_value());
  ASSERT_TRUE(store.set("a", {1, 1, 1}, json::object()).has_value());  // replacement
  EXPECT_EQ(store.hnsw_index()->len(), store.record_store().slot_count());
  EXPECT_EQ(store.hnsw_index()->vector_count(), 3u);
  // Node ids are slots: each record is its own nearest hit.
  for (const char* id : {"e", "a"}) {
    auto rec = store.get(id);
    auto hits = store.knn_search_ef(rec->vector, 1, 10);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->front().slot, *store.record_store().slot_of(id));
  }
}

// A batch of 1,000 or more new records enters the single graph on the parallel builder: node i
// stays slot i, replacements in the same batch keep their sequential path, and the graph
// answers at the recall of a sequentially built one.
TEST(StoreIndexTest, LargeBatchIntoTheSingleGraphIsLinkedInParallel) {
  const size_t dims = 16;
  auto vectors = testing::clustered(2600, dims, 20, 0.3f, 61, 62);
  auto queries = testing::clustered(30, dims, 20, 0.3f, 61, 63);
  VectorStore store = graph_store(dims);
  ASSERT_TRUE(store.set("first", vectors[0], json::object()).has_value());
  std::vector<Record> items =
      numbered_items(std::vector<std::vector<float>>(vectors.begin() + 1, vectors.begin() + 1200));
  items.push_back(item("first", vectors[1200]));  // a replacement
  auto slots = store.set_batch(std::move(items));
  ASSERT_TRUE(slots.has_value()) << slots.error().message();
  ASSERT_EQ(slots->front(), 1u);  // the replacement comes first
  std::vector<Record> more =
      numbered_items(std::vector<std::vector<float>>(vectors.begin() + 1201, vectors.end()), "w");
  ASSERT_TRUE(store.set_batch(std::move(more)).has_value());
  ASSERT_NE(store.hnsw_index(), nullptr);
  EXPECT_EQ(store.hnsw_index()->len(), store.record_store().slot_count());
  EXPECT_EQ(store.hnsw_index()->vector_count(), store.record_store().slot_count());
  const auto& graph = store.hnsw_index()->index();
  for (uint32_t node = 0; node < graph.len(); ++node) ASSERT_EQ(graph.storage().slot(node), node);
  double total = 0;
  for (const auto& q : queries) {
    auto hits = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10));
  }
  EXPECT_GE(total / double(queries.size()), 0.95);

  // Refused before anything is written, as the sequential path refuses.
  std::vector<Record> bad =
      numbered_items(std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + 1000), "x");
  bad[500].vector.push_back(0);
  auto refused = store.set_batch(std::move(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Vector 500 dimension mismatch: expected 16, got 17");
  EXPECT_EQ(store.hnsw_index()->len(), store.record_store().slot_count());
}

// Chunks of 1,000 or more new records are linked in parallel into whichever index the store
// has: the mutable segment (grown past its capacity) or the single graph. A chunk that also
// replaces ids leaves the old slots dead. Every slot is indexed exactly once, every record is found
// by its own vector, and the recall is that of one batch of the same records.
TEST(StoreIndexTest, ChunkedLoadsAreLinkedInParallelIntoEitherIndex) {
  const size_t dims = 16;
  const size_t n = testing::kSanitized ? 4000 : 8000;
  const size_t chunk = 1200;
  auto vectors = testing::clustered(n, dims, 20, 0.3f, 71, 72);
  auto replacements = testing::clustered(300, dims, 20, 0.3f, 71, 74);
  auto queries = testing::clustered(30, dims, 20, 0.3f, 71, 73);
  auto recall = [&](const VectorStore& store) {
    double total = 0;
    for (const auto& q : queries) {
      auto hits = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
      EXPECT_TRUE(hits.has_value());
      if (hits.has_value()) {
        total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10));
      }
    }
    return total / double(queries.size());
  };
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "single graph" : "segments");
    VectorStore batch = graph ? graph_store(dims) : build_with_dims(dims);
    ASSERT_TRUE(batch.set_batch(numbered_items(vectors)).has_value());

    VectorStore store = graph ? graph_store(dims) : build_with_dims(dims);
    VectorStoreTestPeer::set_segment_capacity(store, 2500);
    ASSERT_TRUE(store.set("v0", vectors[0], json{{"i", 0}}).has_value());
    for (size_t first = 1; first < n; first += chunk) {
      std::vector<Record> items;
      for (size_t i = first; i < std::min(first + chunk, n); ++i) {
        items.push_back(item("v" + std::to_string(i), vectors[i], json{{"i", int(i)}}));
      }
      if (first == 1 + 3 * chunk) {
        // Ids of the first chunks get new vectors in the same call.
        for (size_t r = 0; r < replacements.size(); ++r) {
          items.push_back(item("v" + std::to_string(10 * r + 1), replacements[r]));
        }
      }
      ASSERT_TRUE(store.set_batch(std::move(items)).has_value());
    }
    const size_t slots = store.record_store().slot_count();
    ASSERT_EQ(slots, n + replacements.size());
    ASSERT_EQ(store.record_store().live_count(), n);

    std::vector<uint32_t> indexed;
    if (graph) {
      ASSERT_NE(store.hnsw_index(), nullptr);
      const auto& g = store.hnsw_index()->index();
      ASSERT_EQ(g.len(), slots);
      for (uint32_t node = 0; node < g.len(); ++node) indexed.push_back(g.storage().slot(node));
    } else {
      const hnsw::SegmentManager* m = store.segments();
      ASSERT_NE(m, nullptr);
      // The replacements, inserted one by one, froze the full segment the chunks had grown.
      EXPECT_EQ(m->frozen().size(), 1u);
      for (const auto& f : m->frozen()) {
        for (uint32_t node = 0; node < f->len(); ++node) indexed.push_back(f->storage().slot(node));
      }
      indexed.insert(indexed.end(), m->mutable_segment().slots().begin(),
                     m->mutable_segment().slots().end());
    }
    std::sort(indexed.begin(), indexed.end());
    ASSERT_EQ(indexed.size(), slots);
    for (uint32_t slot = 0; slot < slots; ++slot) ASSERT_EQ(indexed[slot], slot);

    size_t asked = 0, found = 0;
    for (size_t i = 0; i < n; i += 7) {
      const bool replaced = i % 10 == 1 && i / 10 < replacements.size();
      const auto& v = replaced ? replacements[i / 10] : vectors[i];
      auto hits = store.search_with_options_readonly(v, 1, nullptr, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits.has_value());
      ++asked;
      found += hits->size() == 1 && hits->front().id == "v" + std::to_string(i) &&
               hits->front().distance == 0.0f;
    }
    EXPECT_GE(double(found), 0.99 * double(asked));
    const double batch_recall = recall(batch);
    EXPECT_GE(recall(store), std::min(0.95, batch_recall - 0.02));
  }
}

TEST(StoreIndexTest, GraphHitsOfDeletedRecordsFallBackToTheExactScan) {
  VectorStore store = graph_store(2);
  ASSERT_TRUE(store.set("near1", {0, 0}, json::object()).has_value());
  ASSERT_TRUE(store.set("near2", {0, 0.1f}, json::object()).has_value());
  ASSERT_TRUE(store.set("far", {10, 10}, json::object()).has_value());
  const std::vector<std::string> gone = {"near1", "near2"};
  ASSERT_EQ(store.delete_batch(gone).value(), 2u);
  const std::vector<float> q = {0, 0};
  // Asking for 2 hits: the graph yields only deleted ones, so every live record is scanned.
  auto hits = store.search_with_options_readonly(q, 2, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(result_ids(*hits), (std::vector<std::string>{"far"}));
  EXPECT_FLOAT_EQ((*hits)[0].distance, std::sqrt(200.0f));
}

TEST(StoreIndexTest, EnsureIndexReadyBuildsFrom101LiveRecords) {
  VectorStore store = build_with_dims(2);
  ASSERT_TRUE(store.mutable_record_store().upsert("x", {9, 9}).has_value());
  for (int i = 0; i < 99; ++i) {
    ASSERT_TRUE(
        store.mutable_record_store().upsert("r" + std::to_string(i), {float(i), 0}).has_value());
  }
  ASSERT_EQ(store.len(), 100u);
  ASSERT_TRUE(store.ensure_index_ready().has_value());
  EXPECT_FALSE(store.has_vector_index());
  ASSERT_TRUE(store.mutable_record_store().upsert("last", {0, 1}).has_value());
  ASSERT_TRUE(store.ensure_index_ready().has_value());
  ASSERT_NE(store.segments(), nullptr);
  EXPECT_EQ(store.segments()->len(), 101u);
}

TEST(StoreIndexTest, RebuildIndexReplacesTheGraphBySegments) {
  VectorStore empty = graph_store(2);
  ASSERT_TRUE(empty.rebuild_index().has_value());
  EXPECT_NE(empty.hnsw_index(), nullptr);  // nothing to rebuild from

  VectorStoreOptions options;
  options.dimensions = 2;
  options.m = 32;
  options.ef_construction = 64;
  VectorStore store = build(options);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), {float(i), 0}, json::object()).has_value());
  }
  const std::vector<std::string> gone = {"r1", "r4"};
  ASSERT_EQ(store.delete_batch(gone).value(), 2u);
  ASSERT_TRUE(store.rebuild_index().has_value());
  EXPECT_EQ(store.hnsw_index(), nullptr);
  ASSERT_NE(store.segments(), nullptr);
  const auto& segment = store.segments()->mutable_segment();
  EXPECT_EQ(segment.slots(), (std::vector<uint32_t>{0, 2, 3, 5}));
  EXPECT_EQ(segment.index().params().m, 32u);
  EXPECT_FLOAT_EQ(segment.index().params().ml, 1.0f / std::log(32.0f));

  VectorStoreOptions bad;
  bad.dimensions = 2;
  bad.m = 32;
  bad.ef_construction = 10;
  bad.quantization = true;  // no eager graph, so the parameters are refused only at a build
  VectorStore refused = build(bad);
  ASSERT_TRUE(refused.mutable_record_store().upsert("a", {1, 1}).has_value());
  auto r = refused.rebuild_index();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Segment rebuild failed: Invalid parameters: ef_construction must be >= M");
  EXPECT_FALSE(refused.has_vector_index());
}

TEST(StoreIndexTest, GraphRebuiltWithOneNodePerSlot) {
  RecordStore table(2);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(table.upsert("r" + std::to_string(i), {float(i + 1), 1}).has_value());
  }
  ASSERT_TRUE(table.remove("r1").has_value());
  ASSERT_TRUE(table.remove("r3").has_value());
  auto graph =
      rebuild_hnsw_with_slots(table, table.deleted(), 2, 8, 50, 10, DistanceMetric::kL2, false);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_EQ(graph->len(), 5u);
  EXPECT_EQ(graph->vector_count(), 5u);
  EXPECT_EQ(graph->m(), 16u);
  EXPECT_EQ(graph->ef_construction(), 100u);
  EXPECT_EQ(graph->ef_search(), 100u);
  // Deleted slots keep their old vectors as graph nodes; every live record is found at its slot.
  const auto& storage = graph->index().storage();
  for (uint32_t node = 0; node < 5; ++node) {
    EXPECT_EQ(storage.vector_f32(node)[0], float(node + 1));
    EXPECT_EQ(storage.slot(node), node);
  }
  for (uint32_t slot : {0u, 2u, 4u}) {
    std::vector<float> q = {float(slot + 1), 1};
    EXPECT_EQ(graph->search_ef(q, 1, 10).value().front().first, slot);
  }
  // The dead slots' nodes are never linked: no list of theirs, none that names them, and
  // searches never return them.
  for (uint32_t node = 0; node < 5; ++node) {
    const auto list = storage.level0_neighbors(node);
    if (node == 1 || node == 3) {
      EXPECT_TRUE(list.empty()) << node;
    } else {
      EXPECT_EQ(std::count(list.begin(), list.end(), 1u) + std::count(list.begin(), list.end(), 3u),
                0)
          << node;
    }
  }
  const auto hits = graph->search_ef(std::vector<float>{2, 1}, 5, 10).value();
  EXPECT_EQ(hits.size(), 3u);
  for (const auto& hit : hits) EXPECT_TRUE(hit.first != 1 && hit.first != 3) << hit.first;
  // Deleting the only linked node leaves no entry point rather than an unlinked one; the next
  // insert starts the graph again.
  RecordStore lone(2);
  ASSERT_TRUE(lone.upsert("gone", {5, 5}).has_value());
  ASSERT_TRUE(lone.upsert("live", {1, 1}).has_value());
  ASSERT_TRUE(lone.remove("gone").has_value());
  auto one =
      rebuild_hnsw_with_slots(lone, lone.deleted(), 2, 16, 100, 100, DistanceMetric::kL2, false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->index().entry_point(), 1u);
  ASSERT_TRUE(one->mark_deleted_slot(1).has_value());
  EXPECT_FALSE(one->index().entry_point().has_value());
  ASSERT_TRUE(one->insert(std::vector<float>{2, 2}).has_value());
  EXPECT_EQ(one->index().entry_point(), 2u);
  EXPECT_TRUE(one->index().storage().level0_neighbors(0).empty());

  // A slot without a record gets a zero vector.
  std::vector<std::optional<Record>> stored;
  stored.emplace_back(Record("a", {1, 1}));
  stored.emplace_back(std::nullopt);
  stored.emplace_back(Record("c", {3, 3}));
  RecordStore holes = RecordStore::from_snapshot(std::move(stored), SlotSet(), 2);
  auto with_hole =
      rebuild_hnsw_with_slots(holes, holes.deleted(), 2, 16, 100, 100, DistanceMetric::kL2, false);
  ASSERT_TRUE(with_hole.has_value());
  EXPECT_EQ(with_hole->len(), 3u);
  EXPECT_EQ(with_hole->index().storage().vector_f32(1)[0], 0.0f);

  auto sq8_cosine = rebuild_hnsw_with_slots(table, table.deleted(), 2, 16, 100, 100,
                                            DistanceMetric::kCosine, true);
  ASSERT_FALSE(sq8_cosine.has_value());
  EXPECT_EQ(sq8_cosine.error().message(),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");

  RecordStore wrong(3);
  ASSERT_TRUE(wrong.upsert("a", {1, 2, 3}).has_value());
  auto mismatch =
      rebuild_hnsw_with_slots(wrong, wrong.deleted(), 2, 16, 100, 100, DistanceMetric::kL2, false);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "Vector dimension mismatch: expected 2, got 3");
}

TEST(StoreIndexTest, QuantisedGraphCandidatesAreRescoredExactly) {
  VectorStoreOptions options;
  options.dimensions = 8;
  options.quantization = true;
  options.oversample = 3.0f;
  VectorStore store = build(options);
  ASSERT_TRUE(store.rescore());
  auto vectors = testing::random_vectors(600, 8, 5);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(
        store.mutable_record_store().upsert("v" + std::to_string(i), vectors[i]).has_value());
  }
  auto graph = rebuild_hnsw_with_slots(store.record_store(), store.record_store().deleted(), 8, 16,
                                       100, 100, DistanceMetric::kL2, true);
  ASSERT_TRUE(graph.has_value());
  ASSERT_TRUE(graph->index().storage().sq8_enabled());
  store.set_hnsw_index(std::make_unique<hnsw_index::HNSWIndex>(std::move(graph).value()));

  auto queries = testing::random_vectors(20, 8, 6);
  double total = 0;
  for (const auto& q : queries) {
    auto hits = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 10u);
    for (size_t i = 0; i < hits->size(); ++i) {
      const SearchResult& r = (*hits)[i];
      const std::vector<float> v = store.get(r.id)->vector;
      EXPECT_FLOAT_EQ(r.distance, std::sqrt(distance::l2_distance_squared(q, v)));
      if (i > 0) {
        EXPECT_LE((*hits)[i - 1].distance, r.distance);
      }
    }
    total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10));
  }
  EXPECT_GE(total / double(queries.size()), 0.9);
}

// A batch into an empty quantised store makes SQ8 segments; with rescoring on their
// candidates are rescored from the record table, as the graph's are.
TEST(StoreIndexTest, QuantisedSegmentCandidatesAreRescoredExactly) {
  const size_t n = 4000, dims = 32;
  auto vectors = testing::clustered(n, dims, 20, 0.3f, 51, 52);
  auto queries = testing::clustered(30, dims, 20, 0.3f, 51, 53);
  double recall_by_mode[2] = {0, 0};
  for (bool rescore : {false, true}) {
    SCOPED_TRACE(rescore);
    VectorStoreOptions options;
    options.dimensions = dims;
    options.quantization = true;
    options.rescore = rescore;
    VectorStore store = build(options);
    ASSERT_TRUE(store.set_batch(numbered_items(vectors)).has_value());
    ASSERT_NE(store.segments(), nullptr);
    ASSERT_EQ(store.hnsw_index(), nullptr);
    ASSERT_TRUE(store.segments()->config().quantized);
    // A replaced record's old node is a candidate too, and is dropped after rescoring.
    ASSERT_TRUE(store.set("v0", vectors[1], json::object()).has_value());
    for (const auto& q : queries) {
      // k 7 leaves a short last group of candidates to score one at a time.
      for (uint64_t k : {10, 7}) {
        auto hits = store.search_with_options_readonly(q, k, nullptr, std::nullopt, std::nullopt);
        ASSERT_TRUE(hits.has_value()) << hits.error().message();
        ASSERT_EQ(hits->size(), k);
        size_t exact = 0;
        for (const SearchResult& r : *hits) {
          const std::vector<float> v = store.get(r.id)->vector;
          exact += r.distance == std::sqrt(distance::l2_distance_squared(q, v));
        }
        if (rescore) {
          EXPECT_EQ(exact, hits->size());
        }
        if (k == 10) {
          recall_by_mode[rescore] +=
              testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10));
        }
      }
    }
  }
  const double runs = double(queries.size());
  EXPECT_GE(recall_by_mode[1] / runs, 0.95);
  EXPECT_GT(recall_by_mode[1], recall_by_mode[0]);
}

TEST(StoreIndexTest, FilteredSearchWalksTheSingleGraph) {
  VectorStore store = graph_store(4);
  auto vectors = testing::random_vectors(3000, 4, 21);
  for (size_t i = 0; i < vectors.size(); ++i) {
    json meta = {{"bucket", int(i % 10)}, {"name", "n" + std::to_string(i)}};
    ASSERT_TRUE(store.set("v" + std::to_string(i), vectors[i], meta).has_value());
  }
  std::vector<std::string> gone;
  for (size_t i = 0; i < 300; ++i) gone.push_back("v" + std::to_string(i * 7));
  ASSERT_EQ(store.delete_batch(gone).value(), gone.size());
  const std::set<std::string> deleted(gone.begin(), gone.end());

  std::vector<MetadataFilter> filters;
  filters.push_back(MetadataFilter::eq("bucket", 4));        // through the index
  filters.push_back(MetadataFilter::contains("name", "1"));  // record by record
  filters.push_back(MetadataFilter::lte("bucket", 5));       // through the index, wide
  auto queries = testing::random_vectors(30, 4, 22);
  const json empty = json::object();
  for (const MetadataFilter& f : filters) {
    double total = 0;
    for (const auto& q : queries) {
      auto hits = store.search_with_options_readonly(q, 10, &f, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      for (const SearchResult& r : *hits) {
        EXPECT_EQ(deleted.count(r.id), 0u);
        EXPECT_TRUE(f.matches(*r.metadata));
      }
      total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10, &f));
    }
    EXPECT_GE(total / double(queries.size()), 0.9) << int(f.kind());
  }

  MetadataFilter nothing = MetadataFilter::eq("bucket", 99);
  auto none =
      store.search_with_options_readonly(queries[0], 10, &nothing, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());  // no unfiltered fallback
  const std::vector<float> wrong = {1, 2, 3};
  auto refused =
      store.search_with_options_readonly(wrong, 10, &nothing, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Query dimension mismatch: expected 4, got 3");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> bad = {nan, 0, 0, 0};
  auto invalid =
      store.search_with_options_readonly(bad, 10, &filters[0], std::nullopt, std::nullopt);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Vector contains invalid values (NaN or Infinity)");
}

// Randomised filters over a graph of 5000 nodes, from a handful of matches to most records:
// k hits whenever k live records match; small match sets come back exact.
TEST(StoreIndexTest, FilteredGraphSearchNeverFallsShortOfK) {
  const size_t n = 5000;
  VectorStore store = graph_store(8);
  auto vectors = testing::random_vectors(n, 8, 41);
  std::mt19937 rng(42);
  for (size_t i = 0; i < n; ++i) {
    json meta = {{"r", int(rng() % 1000)}, {"name", "n" + std::to_string(i)}};
    ASSERT_TRUE(store.set("v" + std::to_string(i), vectors[i], meta).has_value());
  }
  std::vector<std::string> gone;
  for (size_t i = 0; i < n; i += 9) gone.push_back("v" + std::to_string(i));
  ASSERT_EQ(store.delete_batch(gone).value(), gone.size());
  ASSERT_NE(store.hnsw_index(), nullptr);

  auto queries = testing::random_vectors(40, 8, 43);
  const json empty = json::object();
  for (int round = 0; round < 40; ++round) {
    const int lo = int(rng() % 1000);
    const int width = std::vector<int>{1, 2, 5, 12, 40, 150, 700}[rng() % 7];
    std::vector<MetadataFilter> parts;
    parts.push_back(MetadataFilter::gte("r", lo));
    parts.push_back(MetadataFilter::lte("r", lo + width - 1));
    const bool by_index = round % 5 != 4;
    MetadataFilter f = !by_index
                           // not answered by the index: tested record by record
                           ? MetadataFilter::and_({MetadataFilter::lt("r", lo + width),
                                                   MetadataFilter::contains("name", "7")})
                           : MetadataFilter::and_(std::move(parts));
    const uint64_t k = std::vector<uint64_t>{1, 10, 10, 40, 200}[rng() % 5];
    size_t matching = 0;
    for (RecordStore::LiveEntry e : store.record_store().iter_live()) {
      matching += f.matches(e.record.metadata ? *e.record.metadata : empty);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " lo " << lo << " width " << width
                                      << " k " << k << " matching " << matching);
    const auto& q = queries[size_t(round)];
    auto hits = store.search_with_options_readonly(q, k, &f, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    ASSERT_EQ(hits->size(), std::min<size_t>(k, matching));
    for (size_t i = 0; i < hits->size(); ++i) {
      const SearchResult& r = (*hits)[i];
      EXPECT_TRUE(f.matches(*r.metadata));
      EXPECT_TRUE(store.get(r.id).has_value()) << r.id;
      if (i > 0) {
        EXPECT_LE((*hits)[i - 1].distance, r.distance);
      }
    }
    if (by_index &&
        scores_filter_exactly(matching, n, k, std::max<uint64_t>(k, kDefaultEfSearch))) {
      EXPECT_EQ(testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, k, &f)), 1.0);
    }
  }
  // The small-set path checks the query as the graph does.
  MetadataFilter few = MetadataFilter::eq("r", 3);
  const std::vector<float> bad(8, std::numeric_limits<float>::infinity());
  auto refused = store.search_with_options_readonly(bad, 10, &few, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Vector contains invalid values (NaN or Infinity)");
}

TEST(StoreIndexTest, ExactFilterScoringThreshold) {
  // Exact at most 20 k matches, or at most 16 x the walk's reach, the larger of 3 ef and the
  // width k x nodes / matches over which k matches are spread.
  struct Case {
    uint64_t matches, nodes, k, ef;
    bool exact;
  };
  for (const Case& c : std::vector<Case>{{200, 100000, 10, 10, true},  // 20 k
                                         {480, 1000, 10, 10, true},    // reach 30
                                         {481, 1000, 10, 10, false},
                                         {4000, 100000, 10, 10, true},  // reach 250
                                         {4001, 100000, 10, 10, false},
                                         {4800, 100000, 10, 100, true},  // reach 300
                                         {4801, 100000, 10, 100, false},
                                         {12660, 100000, 10, 100, false},
                                         {12660, 100000, 1000, 1000, true},
                                         {5, 10, UINT64_MAX, UINT64_MAX, true}}) {
    EXPECT_EQ(scores_filter_exactly(c.matches, c.nodes, c.k, c.ef), c.exact)
        << c.matches << " " << c.nodes << " " << c.k;
  }
}

TEST(StoreIndexTest, GraphSurvivesFlushAndReopen) {
  kova::MemoryFileSystem fs;
  VectorStoreOptions options;
  options.dimensions = 3;
  options.m = 16;
  {
    auto made = VectorStore::open_with_options("db", options, &fs);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    VectorStore store = std::move(made).value();
    ASSERT_NE(store.hnsw_index(), nullptr);
    auto vectors = testing::random_vectors(200, 3, 31);
    for (size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_TRUE(store.set("v" + std::to_string(i), vectors[i], json::object()).has_value());
    }
    const std::vector<std::string> gone = {"v3"};
    ASSERT_EQ(store.delete_batch(gone).value(), 1u);
    ASSERT_TRUE(store.flush().has_value());
  }
  const std::vector<float> q = {0.1f, 0.2f, 0.3f};
  std::vector<std::string> before;
  {
    auto opened = VectorStore::open("db", &fs);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    ASSERT_NE(store.hnsw_index(), nullptr);
    EXPECT_EQ(store.hnsw_index()->len(), 200u);
    auto hits = store.search_with_options_readonly(q, 5, nullptr, std::nullopt, std::nullopt);
    before = result_ids(hits.value());
    EXPECT_EQ(before, testutil::exact_l2_ids(store, q, 5));
    // A logged write after the checkpoint makes the next opening rebuild the graph.
    ASSERT_TRUE(store.set("late", {0.1f, 0.2f, 0.3f}, json::object()).has_value());
    ASSERT_TRUE(store.set_batch({}).has_value());
    std::vector<Record> sync;
    sync.push_back(item("v0", {9, 9, 9}));
    ASSERT_TRUE(store.set_batch(std::move(sync)).has_value());  // syncs the log
  }
  auto reopened = VectorStore::open("db", &fs);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  VectorStore store = std::move(reopened).value();
  ASSERT_NE(store.hnsw_index(), nullptr);
  EXPECT_EQ(store.hnsw_index()->len(), store.record_store().slot_count());
  auto hits = store.search_with_options_readonly(q, 1, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(result_ids(hits.value()), (std::vector<std::string>{"late"}));
}

TEST(StoreIndexTest, ErrorTextsOfTheIndexPaths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Parameters the graph refuses, in stores that make no graph at once (dimension 0).
  VectorStoreOptions bad;
  bad.m = 32;
  bad.ef_construction = 10;
  const std::string refused = "Invalid parameters: ef_construction must be >= M";

  VectorStore single = build(bad);
  auto r1 = single.set("a", {1, 2}, json::object());
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "Failed to create segment manager: " + refused);
  EXPECT_FALSE(single.has_vector_index());
  EXPECT_EQ(single.record_store().slot_count(), 0u);

  VectorStore batch = build(bad);
  auto r2 = batch.set_batch(numbered_items({{1, 2}, {3, 4}}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "Segment parallel build failed: " + refused);
  EXPECT_FALSE(batch.has_vector_index());

  VectorStore fresh = build_with_dims(0);
  auto r3 = fresh.set_batch(numbered_items({{1, 2}, {nan, 4}}));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(),
            "Segment parallel build failed: Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(fresh.record_store().slot_count(), 0u);

  VectorStore segments = build_with_dims(2);
  ASSERT_TRUE(segments.set("a", {1, 2}, json::object()).has_value());
  auto r4 = segments.set("b", {nan, 2}, json::object());
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().message(),
            "Segment insert failed: Vector contains invalid values (NaN or Infinity)");
  const std::vector<float> q = {nan, 0};
  auto r5 = segments.search_with_options_readonly(q, 1, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r5.has_value());
  EXPECT_EQ(r5.error().message(),
            "Segment search failed: Vector contains invalid values (NaN or Infinity)");

  VectorStore graph = graph_store(2);
  ASSERT_TRUE(graph.set("a", {1, 2}, json::object()).has_value());
  auto r6 = graph.search_with_options_readonly(q, 1, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r6.has_value());
  EXPECT_EQ(r6.error().message(), "Vector contains invalid values (NaN or Infinity)");
}

TEST(StoreIndexTest, HugeKReturnsEveryLiveRecordOnEveryPath) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  auto vectors = testing::random_vectors(50, 2, 41);
  VectorStoreOptions sq8;
  sq8.quantization = true;
  VectorStore stores[] = {build_with_dims(0), graph_store(2), build(sq8)};
  ASSERT_TRUE(stores[0].set_batch(numbered_items(vectors)).has_value());  // segments
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(
        stores[1].set("v" + std::to_string(i), vectors[i], json{{"i", int(i)}}).has_value());
    ASSERT_TRUE(
        stores[2].mutable_record_store().upsert("v" + std::to_string(i), vectors[i]).has_value());
  }
  stores[2].set_hnsw_index(std::make_unique<hnsw_index::HNSWIndex>(
      rebuild_hnsw_with_slots(stores[2].record_store(), stores[2].record_store().deleted(), 2, 16,
                              100, 100, DistanceMetric::kL2, true)
          .value()));
  MetadataFilter any = MetadataFilter::ne("missing", 1);
  const std::vector<float> q = {0, 0};
  for (VectorStore& store : stores) {
    const std::vector<std::string> gone = {"v1", "v2"};
    ASSERT_EQ(store.delete_batch(gone).value(), 2u);
    auto plain = store.search_with_options_readonly(q, huge, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->size(), 48u);
    auto filtered = store.search_with_options_readonly(q, huge, &any, huge, std::nullopt);
    ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
    EXPECT_EQ(filtered->size(), 48u);
  }
}

// The forms a store's index takes on its way through heavy deletions.
enum class IndexForm : uint8_t {
  kSegments,
  kGraph,
  kPersistentSegments,
  kReopenedGraph,
  kQuantizedReopenedGraph,
};

struct FormCase {
  IndexForm form;
  const char* name;
};

constexpr FormCase kFormCases[] = {
    {IndexForm::kSegments, "segments in memory"},
    {IndexForm::kGraph, "single graph in memory"},
    {IndexForm::kPersistentSegments, "persistent, segments before the first checkpoint"},
    {IndexForm::kReopenedGraph, "persistent, reopened graph"},
    {IndexForm::kQuantizedReopenedGraph, "persistent, reopened SQ8 graph"},
};

bool reopened(IndexForm form) {
  return form == IndexForm::kReopenedGraph || form == IndexForm::kQuantizedReopenedGraph;
}

// Flushes and closes the store, then opens it again.
void reopen(kova::MemoryFileSystem& fs, std::optional<VectorStore>& store) {
  if (!store->flush().has_value()) throw std::runtime_error("flush");
  store.reset();
  store.emplace(testutil::ok(VectorStore::open("db", &fs)));
}

// A store of `vectors` (ids v0, v1, ...) in the form of the case; persistent ones in `fs`.
void open_in_form(IndexForm form, kova::MemoryFileSystem& fs,
                  const std::vector<std::vector<float>>& vectors,
                  std::optional<VectorStore>& store) {
  VectorStoreOptions options;
  options.dimensions = vectors.front().size();
  if (form == IndexForm::kGraph) options.m = 12;
  options.quantization = form == IndexForm::kQuantizedReopenedGraph;
  const bool persistent = form == IndexForm::kPersistentSegments || reopened(form);
  store.emplace(persistent ? testutil::ok(VectorStore::open_with_options("db", options, &fs))
                           : build(options));
  if (!store->set_batch(numbered_items(vectors)).has_value()) throw std::runtime_error("set_batch");
  if (reopened(form)) reopen(fs, store);
}

Result<uint64_t, CoreError> delete_range(VectorStore& store, size_t from, size_t to) {
  std::vector<std::string> gone;
  for (size_t i = from; i < to; ++i) gone.push_back("v" + std::to_string(i));
  return store.delete_batch(gone);
}

// Every query gets k live hits (that match `filter`, when given); their recall against the
// exact top k of those records.
double checked_recall(const VectorStore& store, const std::vector<std::vector<float>>& queries,
                      const MetadataFilter* filter = nullptr) {
  double total = 0;
  for (const auto& q : queries) {
    auto hits = store.search_with_options_readonly(q, 10, filter, std::nullopt, std::nullopt);
    EXPECT_TRUE(hits.has_value());
    if (!hits.has_value()) return 0;
    EXPECT_EQ(hits->size(), 10u);
    for (const SearchResult& r : *hits) {
      EXPECT_TRUE(store.contains(r.id)) << r.id;
      if (filter != nullptr) {
        EXPECT_TRUE(filter->matches(*r.metadata)) << r.id;
      }
    }
    total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10, filter));
  }
  return total / double(queries.size());
}

std::vector<std::vector<std::string>> hit_ids(const VectorStore& store,
                                              const std::vector<std::vector<float>>& queries) {
  std::vector<std::vector<std::string>> out;
  for (const auto& q : queries) {
    out.push_back(result_ids(
        store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt).value()));
  }
  return out;
}

// Dead nodes are walked through, widening every search by linked / live: past
// kRebuildDeadShare of the index, the write that made them rebuilds it from the live records,
// keeping its form (and a graph its parameters); a persistent store stores the rebuilt graph.
TEST(StoreIndexTest, DeadNodesPastTheirShareAreRebuiltAway) {
  const size_t n = 3000;
  const auto vectors = testing::random_vectors(n, 8, 61);
  const auto queries = testing::random_vectors(30, 8, 62);
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.name);
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s;
    open_in_form(c.form, fs, vectors, s);
    VectorStore* store = &*s;
    ASSERT_NE(store->vector_index(), nullptr);
    const bool graph_before = store->hnsw_index() != nullptr;
    EXPECT_EQ(graph_before, c.form == IndexForm::kGraph || reopened(c.form));

    // Below the share the dead nodes stay.
    ASSERT_EQ(delete_range(*store, 0, 1100).value(), 1100u);
    EXPECT_EQ(store->vector_index()->linked_count(), n);
    EXPECT_GE(checked_recall(*store, queries), 0.95);

    // Past it the index holds the live records alone.
    ASSERT_EQ(delete_range(*store, 1100, 1500).value(), 400u);
    EXPECT_EQ(store->vector_index()->linked_count(), 1500u);
    if (c.form == IndexForm::kSegments) {
      ASSERT_NE(store->segments(), nullptr);
      EXPECT_EQ(store->segments()->len(), 1500u);
    } else {
      ASSERT_NE(store->hnsw_index(), nullptr);
      EXPECT_EQ(store->hnsw_index()->len(), n);  // a node per slot, the dead ones unlinked
      EXPECT_EQ(store->hnsw_index()->m(), c.form == IndexForm::kGraph ? 12u : 16u);
      EXPECT_EQ(store->vector_index()->quantized(), c.form == IndexForm::kQuantizedReopenedGraph);
    }
    EXPECT_GE(checked_recall(*store, queries), 0.95);
    // Filtered searches keep their recall: 40 % and 5 % of the live records through the
    // metadata index, 20 % record by record.
    for (const MetadataFilter& f : {MetadataFilter::lte("i", 2099), MetadataFilter::lte("i", 1574),
                                    MetadataFilter::lt("i", 1800)}) {
      EXPECT_GE(checked_recall(*store, queries, &f), 0.95) << int(f.kind());
    }

    // Replacements leave dead nodes too, in batches and one by one.
    std::vector<Record> again;
    for (size_t i = 1500; i < 2300; ++i) {
      again.push_back(item("v" + std::to_string(i), vectors[i], json::object()));
    }
    ASSERT_TRUE(store->set_batch(std::move(again)).has_value());
    EXPECT_EQ(store->vector_index()->linked_count(), 2300u);
    for (size_t i = 2300; i < 2600; ++i) {
      ASSERT_TRUE(store->set("v" + std::to_string(i), vectors[i], json::object()).has_value());
      const uint64_t linked = store->vector_index()->linked_count();
      ASSERT_LT(double(linked - store->len()), VectorStore::kRebuildDeadShare * double(linked));
    }
    EXPECT_LT(store->vector_index()->linked_count(), 2300u + 300u);  // rebuilt on the way
    EXPECT_EQ(store->len(), 1500u);
    EXPECT_GE(checked_recall(*store, queries), 0.95);

    if (c.form == IndexForm::kSegments || c.form == IndexForm::kGraph) continue;
    // The checkpoint stores the rebuilt graph, which the next opening loads as it is.
    const auto before = hit_ids(*store, queries);
    const uint64_t linked = store->vector_index()->linked_count();
    reopen(fs, s);
    store = &*s;
    ASSERT_NE(store->hnsw_index(), nullptr);
    EXPECT_EQ(store->vector_index()->linked_count(), linked);
    EXPECT_EQ(hit_ids(*store, queries), before);
  }
}

// A filtered search plans by the passing share among the nodes a walk can meet: the unlinked
// nodes of dead slots all fail, and counted as nodes they made a filter passing 40 % of the
// live records look like a 20 % one, planned as the walk over passing nodes or the exact scan
// of every node (testing the predicate thousands of times) instead of searching unfiltered for
// a few hits and dropping the failing ones.
TEST(StoreIndexTest, FilteredGraphSearchPlansByTheLinkedNodes) {
  const size_t n = 6000;
  const auto vectors = testing::random_vectors(n, 8, 81);
  RecordStore table(8);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(table.upsert("v" + std::to_string(i), vectors[i]).has_value());
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(83));
  for (size_t i = 0; i < n / 2; ++i) {
    ASSERT_TRUE(table.remove("v" + std::to_string(order[i])).has_value());
  }
  auto built =
      rebuild_hnsw_with_slots(table, table.deleted(), 8, 16, 100, 100, DistanceMetric::kL2, false);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const hnsw::HNSWIndex& graph = built->index();
  const auto queries = testing::random_vectors(20, 8, 82);
  // 40 % of the live records pass, 20 % of the nodes.
  std::vector<bool> chosen(n);
  std::mt19937 pick(84);
  for (size_t i = 0; i < n; ++i) chosen[i] = !table.is_deleted(uint32_t(i)) && pick() % 10 < 4;
  size_t calls = 0;
  const auto passes = [&](uint32_t slot) {
    ++calls;
    return chosen[slot];
  };
  for (size_t unlinked : {size_t{0}, n / 2}) {
    calls = 0;
    double found = 0;
    for (const auto& q : queries) {
      auto hits = graph.search_with_filter(q, 10, 100, hnsw::SlotPredicate(passes), unlinked);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 10u);
      std::vector<std::pair<float, uint32_t>> exact;
      for (uint32_t slot = 0; slot < n; ++slot) {
        if (!chosen[slot]) continue;
        exact.emplace_back(
            std::sqrt(distance::l2_distance_squared(q, table.record_at(slot)->vector)), slot);
      }
      std::sort(exact.begin(), exact.end());
      for (const hnsw::SearchResult& h : *hits) {
        for (size_t j = 0; j < 10; ++j) found += exact[j].second == h.id ? 1 : 0;
      }
    }
    EXPECT_GE(found / (10.0 * double(queries.size())), 0.95) << unlinked;
    // Told of the unlinked nodes: the sample and the over-fetched hits, a few hundred tests a
    // query; told nothing, the plan for a 20 % filter (here an exact scan of every node, which
    // costs less than its walk), thousands.
    if (unlinked != 0) {
      EXPECT_LT(calls, 400 * queries.size());
    } else {
      EXPECT_GT(calls, 1000 * queries.size());
    }
  }
}

// The rebuild is built aside: when it fails (the heap running out at any of its steps), the
// deletion stands, the old index answers every search, and a later deletion rebuilds.
TEST(StoreIndexTest, AFailedRebuildKeepsTheOldIndexAndTheDeletion) {
  const size_t n = 2000;
  const auto vectors = testing::random_vectors(n, 8, 71);
  const auto queries = testing::random_vectors(20, 8, 72);
  for (IndexForm form : {IndexForm::kSegments, IndexForm::kReopenedGraph}) {
    uint64_t points = 0;
    {
      kova::MemoryFileSystem fs;
      std::optional<VectorStore> s;
      open_in_form(form, fs, vectors, s);
      VectorStore* store = &*s;
      FaultPoints::count();
      ASSERT_EQ(delete_range(*store, 0, 1000).value(), 1000u);
      points = FaultPoints::hits();
      FaultPoints::disarm();
      ASSERT_EQ(store->vector_index()->linked_count(), 1000u);
    }
    ASSERT_GT(points, 2u);
    for (uint64_t skip : {uint64_t{0}, points / 2, points - 1}) {
      SCOPED_TRACE(::testing::Message() << int(form) << " failing point " << skip);
      kova::MemoryFileSystem fs;
      std::optional<VectorStore> s;
      open_in_form(form, fs, vectors, s);
      VectorStore* store = &*s;
      const VectorIndex* old_index = store->vector_index();
      FaultPoints::fail_after(skip);
      auto deleted = delete_range(*store, 0, 1000);
      FaultPoints::disarm();
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
      EXPECT_EQ(*deleted, 1000u);
      EXPECT_EQ(store->vector_index(), old_index);
      EXPECT_EQ(store->vector_index()->linked_count(), n);
      EXPECT_EQ(store->len(), 1000u);
      EXPECT_GE(checked_recall(*store, queries), 0.95);
      ASSERT_EQ(delete_range(*store, 1000, 1001).value(), 1u);
      EXPECT_EQ(store->vector_index()->linked_count(), 999u);
      EXPECT_GE(checked_recall(*store, queries), 0.95);
    }
  }
}

// Filters passing 1, 10, 40 and 90 % of the records at random, and one passing the records of
// 2 of the 20 clusters (10 %, most queries far from them), against the exact filtered top k,
// on the single graph and on segments, fresh and with a third of the records deleted, from a
// narrow ef to a wide one (a 10 % filter is walked below the default ef, scored exactly from
// it on): k hits whenever k live records match, every hit live and matching, and a recall of
// 0.98, or within 0.02 of the index's unfiltered search where that is lower (segments built
// from batches and single writes sometimes are).
TEST(StoreIndexTest, FilteredSearchByShareAgainstTheExactTopK) {
  const size_t n = testing::kSanitized ? 4000 : 20000;
  std::vector<size_t> cluster_of;
  const auto data = testing::gaussian_mixture(n, 16, 20, 0.3f, 91, 92, 16, &cluster_of);
  const auto queries = testing::gaussian_mixture(40, 16, 20, 0.3f, 91, 93).vectors;
  std::vector<std::string> names;
  std::vector<std::vector<bool>> chosen;
  std::mt19937 rng(94);
  for (int share : {1, 10, 40, 90}) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> in(n, false);
    for (size_t i = 0; i < n * size_t(share) / 100; ++i) in[order[i]] = true;
    names.push_back("p" + std::to_string(share));
    chosen.push_back(std::move(in));
  }
  names.push_back("clustered");
  chosen.emplace_back(n, false);
  for (size_t i = 0; i < n; ++i) chosen.back()[i] = cluster_of[i] < 2;
  std::vector<json> metas(n, json::object());
  for (size_t i = 0; i < n; ++i) {
    for (size_t s = 0; s < names.size(); ++s) metas[i][names[s]] = chosen[s][i] ? 1 : 0;
  }
  auto items_of = [&](size_t first, size_t end) {
    std::vector<Record> items;
    for (size_t i = first; i < end; ++i) {
      items.push_back(item("v" + std::to_string(i), data.vectors[i], metas[i]));
    }
    return items;
  };
  for (bool graph : {true, false}) {
    for (bool deleted : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (graph ? "graph" : "segments") << (deleted ? ", a third deleted" : ""));
      VectorStore store = graph ? graph_store(16) : build_with_dims(16);
      if (graph) {
        ASSERT_TRUE(store.set_batch(items_of(0, n)).has_value());
      } else {
        // Batches grow the mutable segment past its capacity, the single write after each of
        // the first two freezes it: the second freeze merges the frozen segments, whose nodes
        // then carry record slots, beside a mutable segment that maps node ids to slots.
        VectorStoreTestPeer::set_segment_capacity(store, n / 4);
        for (size_t part = 0; part < 3; ++part) {
          const size_t first = part * n / 3;
          ASSERT_TRUE(store.set("v" + std::to_string(first), data.vectors[first], metas[first])
                          .has_value());
          ASSERT_TRUE(store.set_batch(items_of(first + 1, (part + 1) * n / 3)).has_value());
        }
        ASSERT_EQ(store.segments()->frozen().size(), 1u);
        ASSERT_GT(store.segments()->mutable_segment().index().len(), 0u);
      }
      ASSERT_EQ(store.hnsw_index() != nullptr, graph);
      if (deleted) {
        std::vector<std::string> gone;
        for (size_t i = 0; i < n; i += 3) gone.push_back("v" + std::to_string(i));
        ASSERT_EQ(store.delete_batch(gone).value(), gone.size());
        ASSERT_EQ(store.hnsw_index() != nullptr, graph);  // below the share that rebuilds
      }
      const double wanted = std::min(0.98, checked_recall(store, queries) - 0.02);
      for (size_t s = 0; s < names.size(); ++s) {
        const MetadataFilter f = MetadataFilter::eq(names[s], 1);
        size_t matching = 0;
        for (size_t i = 0; i < n; ++i) matching += chosen[s][i] && !(deleted && i % 3 == 0);
        std::vector<std::vector<std::string>> truths;
        for (const auto& q : queries) truths.push_back(testutil::exact_l2_ids(store, q, 10, &f));
        for (std::optional<uint64_t> ef :
             std::vector<std::optional<uint64_t>>{10, 32, std::nullopt, 400}) {
          SCOPED_TRACE(::testing::Message() << names[s] << ", ef " << ef.value_or(0));
          double total = 0;
          for (size_t qi = 0; qi < queries.size(); ++qi) {
            auto hits = store.search_with_options_readonly(queries[qi], 10, &f, ef, std::nullopt);
            ASSERT_TRUE(hits.has_value()) << hits.error().message();
            ASSERT_EQ(hits->size(), std::min<size_t>(10, matching));
            for (const SearchResult& r : *hits) {
              EXPECT_TRUE(store.contains(r.id)) << r.id;
              EXPECT_TRUE(f.matches(*r.metadata)) << r.id;
            }
            total += testutil::recall(result_ids(*hits), truths[qi]);
          }
          EXPECT_GE(total / double(queries.size()), ef == uint64_t{10} ? 0.9 : wanted);
        }
      }
    }
  }
}

// A deletion that rebuilds the index builds the new one aside with readers let in: searches
// under the caller's lock go on beside the build, seeing the deletions and the old index, then
// the new one once the swap (the only step that excludes them) has run. Two searching threads
// share a reader-writer lock with the deleting thread, whose hook releases it around the build
// as the Python binding does; every search must find k live hits of the right records.
TEST(StoreIndexTest, ParallelSearchesGoOnBesideTheRebuildOfADeletion) {
  const size_t n = 3000;
  const auto vectors = testing::random_vectors(n, 8, 91);
  const auto queries = testing::random_vectors(16, 8, 92);
  for (IndexForm form : {IndexForm::kSegments, IndexForm::kReopenedGraph}) {
    SCOPED_TRACE(int(form));
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s;
    open_in_form(form, fs, vectors, s);
    VectorStore& store = *s;
    const VectorIndex* old_index = store.vector_index();

    std::shared_mutex store_lock;
    std::unique_lock writer(store_lock);
    std::mutex mu;
    std::condition_variable progress;
    uint64_t searches = 0;  // guarded by mu
    std::atomic<bool> done{false};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> beside_build{0};
    std::atomic<bool> building{false};
    std::set<const VectorIndex*> seen;  // guarded by mu
    const auto search_loop = [&](size_t first) {
      for (size_t i = first; !done.load(); ++i) {
        std::shared_lock reader(store_lock);
        const bool during_build = building.load();
        const auto& q = queries[i % queries.size()];
        auto hits = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
        // Every record of the first 1,500 is deleted before any reader gets in.
        bool ok = hits.has_value() && hits->size() == 10;
        for (const SearchResult& r : ok ? *hits : SearchResults{}) {
          ok = ok && store.contains(r.id) && std::stoul(r.id.substr(1)) >= 1500;
        }
        ok = ok && testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10)) >= 0.7;
        const VectorIndex* index = store.vector_index();
        reader.unlock();
        if (!ok) wrong.fetch_add(1);
        if (during_build) beside_build.fetch_add(1);
        std::lock_guard lock(mu);
        seen.insert(index);
        ++searches;
        progress.notify_all();
      }
    };
    // Waits (bounded only so that a broken hook fails instead of hanging) until the readers
    // have searched `more` times since the call.
    const auto wait_for_searches = [&](uint64_t more) {
      std::unique_lock lock(mu);
      const uint64_t target = searches + more;
      return progress.wait_for(lock, std::chrono::seconds(60), [&] { return searches >= target; });
    };
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 2; ++t) readers.emplace_back(search_loop, t * 7);

    size_t windows = 0;
    bool readers_got_in = true;
    const VectorStore::ReadersBeside readers_beside = [&](const std::function<void()>& work) {
      ++windows;
      writer.unlock();
      readers_got_in = wait_for_searches(4) && readers_got_in;
      building.store(windows == 1);
      work();
      building.store(false);
      readers_got_in = wait_for_searches(4) && readers_got_in;
      writer.lock();
    };
    std::vector<std::string> gone;
    for (size_t i = 0; i < 1500; ++i) gone.push_back("v" + std::to_string(i));
    auto deleted = store.delete_batch(gone, readers_beside);
    const VectorIndex* new_index = store.vector_index();
    writer.unlock();
    EXPECT_TRUE(wait_for_searches(4));
    done.store(true);
    for (std::thread& t : readers) t.join();

    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, 1500u);
    EXPECT_EQ(windows, 2u);  // the build, then the release of the old index
    EXPECT_TRUE(readers_got_in);
    EXPECT_NE(new_index, old_index);
    EXPECT_EQ(new_index->linked_count(), 1500u);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(seen, (std::set<const VectorIndex*>{old_index, new_index}));
    // Searches that overlapped the build itself (not asserted: how many depends on timing).
    RecordProperty("searches_beside_build", int(beside_build.load()));
  }
}

}  // namespace
}  // namespace kovadb::store
