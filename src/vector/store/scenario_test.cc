// End-to-end use of an in-memory store: a large batch, single writes with replacements,
// deletions, then every search path against exact answers.
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::item;
using testutil::result_ids;

struct ScenarioSize {
  size_t batch;
  size_t singles;
  size_t deletes;
  size_t queries;
};

constexpr size_t kDims = 8;

std::string id_of(size_t i) { return "r" + std::to_string(i); }

json meta_of(size_t i) { return json{{"bucket", int(i % 10)}, {"tag", i % 3 == 0 ? "a" : "b"}}; }

// Fills a store as the scenario asks and returns the ids deleted.
std::set<std::string> fill(VectorStore& store, const ScenarioSize& size) {
  auto vectors = testing::random_vectors(size.batch + size.singles, kDims, 11);
  std::vector<Record> items;
  items.reserve(size.batch);
  for (size_t i = 0; i < size.batch; ++i) items.push_back(item(id_of(i), vectors[i], meta_of(i)));
  auto slots = store.set_batch(std::move(items));
  EXPECT_TRUE(slots.has_value());

  // Single writes: every fifth one replaces a record of the batch.
  std::mt19937_64 rng(3);
  for (size_t j = 0; j < size.singles; ++j) {
    size_t target = j % 5 == 0 ? rng() % size.batch : size.batch + j;
    auto r = store.set(id_of(target), vectors[size.batch + j], meta_of(target + j));
    EXPECT_TRUE(r.has_value());
  }

  std::set<std::string> deleted;
  std::vector<std::string> ids;
  while (deleted.size() < size.deletes) {
    std::string id = id_of(rng() % (size.batch + size.singles));
    if (store.get(id).has_value() && deleted.insert(id).second) ids.push_back(id);
  }
  auto removed = store.delete_batch(ids);
  EXPECT_EQ(removed.value(), size.deletes);
  return deleted;
}

void run_scenario(const ScenarioSize& size) {
  VectorStore store = testutil::build_with_dims(0);
  const std::set<std::string> deleted = fill(store, size);
  ASSERT_NE(store.segments(), nullptr);
  ASSERT_EQ(store.hnsw_index(), nullptr);
  const size_t expected_live = size.batch + size.singles - size.singles / 5 - size.deletes;
  ASSERT_EQ(store.len(), expected_live);

  auto queries = testing::random_vectors(size.queries, kDims, 12);

  // Unfiltered: recall against exact search over the live records; no deleted id.
  double total = 0;
  std::vector<SearchResults> singles;
  for (const auto& q : queries) {
    auto hits = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    for (const SearchResult& r : *hits) ASSERT_EQ(deleted.count(r.id), 0u) << r.id;
    total += testutil::recall(result_ids(*hits), testutil::exact_l2_ids(store, q, 10));
    singles.push_back(std::move(hits).value());
  }
  EXPECT_GE(total / double(queries.size()), 0.95);

  // Batch search equals the single searches position by position.
  auto batch = store.search_batch_with_metadata(queries, 10, std::nullopt);
  ASSERT_EQ(batch.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    ASSERT_TRUE(batch[i].has_value());
    ASSERT_EQ(batch[i]->size(), singles[i].size());
    for (size_t j = 0; j < singles[i].size(); ++j) {
      EXPECT_EQ((*batch[i])[j].id, singles[i][j].id);
      EXPECT_EQ((*batch[i])[j].distance, singles[i][j].distance);
    }
  }

  // Filtered on a segment store: the exact filtered answer, distances included.
  std::vector<MetadataFilter> filters;
  filters.push_back(MetadataFilter::eq("bucket", 3));
  filters.push_back(
      MetadataFilter::and_({MetadataFilter::eq("tag", "a"), MetadataFilter::lt("bucket", 5)}));
  for (const MetadataFilter& f : filters) {
    for (size_t i = 0; i < std::min<size_t>(queries.size(), 50); ++i) {
      const auto& q = queries[i];
      auto hits = store.search_with_options_readonly(q, 10, &f, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits.has_value());
      EXPECT_EQ(result_ids(*hits), testutil::exact_l2_ids(store, q, 10, &f));
      for (const SearchResult& r : *hits) {
        EXPECT_FLOAT_EQ(r.distance,
                        std::sqrt(distance::l2_distance_squared(q, store.get(r.id)->vector)));
      }
    }
  }

  // The same record table in a quantised store whose single graph keeps SQ8 codes (as opening a
  // stored database gives it): rescored candidates reach the recall bar and carry Euclidean
  // distances.
  VectorStoreOptions options;
  options.quantization = true;
  VectorStore quantised = testutil::build(options);
  quantised.mutable_record_store() = store.record_store();
  auto graph = rebuild_hnsw_with_slots(quantised.record_store(), quantised.record_store().deleted(),
                                       kDims, 16, 100, 100, distance::DistanceMetric::kL2, true);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  ASSERT_TRUE(graph->index().storage().sq8_enabled());
  quantised.set_hnsw_index(std::make_unique<hnsw_index::HNSWIndex>(std::move(graph).value()));
  total = 0;
  for (const auto& q : queries) {
    auto hits = quantised.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    const SearchResults& results = *hits;
    for (const SearchResult& r : results) {
      ASSERT_EQ(deleted.count(r.id), 0u);
      EXPECT_FLOAT_EQ(r.distance,
                      std::sqrt(distance::l2_distance_squared(q, quantised.get(r.id)->vector)));
    }
    total += testutil::recall(result_ids(results), testutil::exact_l2_ids(quantised, q, 10));
  }
  EXPECT_GE(total / double(queries.size()), 0.9);
}

TEST(StoreScenarioTest, BatchSinglesDeletesThenSearch) { run_scenario({5000, 1000, 500, 200}); }

TEST(SlowStoreScenarioTest, FiftyThousandRecords) { run_scenario({50000, 10000, 5000, 1000}); }

}  // namespace
}  // namespace kovadb::store
