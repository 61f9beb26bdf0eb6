#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::build_with_dims;

TEST(StoreUpdateTest, RefusesMissingIdsAndWrongLengthsBeforeChangingAnything) {
  VectorStore store = build_with_dims(2);
  ASSERT_TRUE(store.set("a", {1, 2}, json{{"k", 1}}).has_value());
  ASSERT_TRUE(store.set("gone", {3, 4}, json::object()).has_value());
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"gone"}).has_value());
  struct Case {
    std::string id;
    std::optional<std::vector<float>> vector;
    std::string message;
  };
  const Case cases[] = {
      {"nope", std::vector<float>{0, 0}, "Vector with ID 'nope' not found"},
      {"gone", std::nullopt, "Vector with ID 'gone' not found"},
      {"a", std::vector<float>{1, 2, 3}, "Vector dimension mismatch: expected 2, got 3"},
  };
  for (const Case& c : cases) {
    auto r = store.update(c.id, c.vector, json{{"k", 2}});
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto a = store.get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(*a->metadata, (json{{"k", 1}}));
}

TEST(StoreUpdateTest, MetadataAloneStaysInPlaceAndAVectorKeepsTheMetadata) {
  VectorStore store = build_with_dims(2);
  const uint32_t slot = store.set("a", {1, 2}, json{{"k", 1}}).value();
  ASSERT_TRUE(store.update("a", std::nullopt, json{{"k", 2}}).has_value());
  EXPECT_EQ(store.record_store().slot_of("a"), slot);
  EXPECT_EQ(store.count_matching(MetadataFilter::eq("k", 2)), 1u);

  ASSERT_TRUE(store.update("a", std::vector<float>{5, 6}, std::nullopt).has_value());
  EXPECT_NE(store.record_store().slot_of("a"), slot);
  auto a = store.get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->vector, (std::vector<float>{5, 6}));
  EXPECT_EQ(*a->metadata, (json{{"k", 2}}));
  EXPECT_EQ(store.len(), 1u);
}

TEST(StoreFilterSelectionTest, CountAndDeleteSelectTheSameRecords) {
  VectorStore store = build_with_dims(1);
  // A record without metadata never matches, even a filter an empty object satisfies; an
  // integer does not equal a floating-point number; a replaced record counts once.
  std::vector<Record> batch;
  batch.push_back(testutil::item("int", {1}, json{{"n", 3}}));
  batch.push_back(testutil::item("float", {2}, json{{"n", 3.0}}));
  batch.push_back(Record("bare", {3}, nullptr));
  batch.push_back(testutil::item("other", {4}, json{{"n", 4}}));
  ASSERT_TRUE(store.set_batch(std::move(batch)).has_value());
  ASSERT_TRUE(store.set("other", {5}, json{{"n", 5}}).has_value());

  EXPECT_EQ(store.count_matching(MetadataFilter::eq("n", 3)), 1u);
  EXPECT_EQ(store.count_matching(MetadataFilter::ne("n", 3)), 2u);  // float, other
  EXPECT_EQ(store.count_matching(MetadataFilter::gte("n", 0)), 3u);

  EXPECT_EQ(store.delete_by_filter(MetadataFilter::eq("n", 7)).value(), 0u);
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::ne("n", 3)).value(), 2u);
  EXPECT_TRUE(store.contains("int"));
  EXPECT_TRUE(store.contains("bare"));
  EXPECT_FALSE(store.contains("float"));
  EXPECT_FALSE(store.contains("other"));
}

}  // namespace
}  // namespace kovadb::store
