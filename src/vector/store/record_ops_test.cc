/*
 * Checks how a VectorStore updates, counts, deletes and searches records, comparing the outcome
 * with slots, stored values or a per-record filter test. Two tests cover update(): what it
 * refuses, and when a record keeps its slot. The other two cover filters, first on four
 * hand-picked records and then on a randomly built store. The random one gets its expected ids by
 * walking the live records and calling matches(), then repeats the comparison after reopening the
 * same in-memory file system.
 */
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/memory_file_system.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::build_with_dims;

// The third case is the telling one: it names a live record and passes {"k": 2} along with a bad
// vector. If the metadata were written before the length is checked, the final comparison with
// {"k": 1} would fail.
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
  // The cases separate an id never stored, an id stored and then deleted, and a live id given
  // three floats in a store of dimension 2.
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

// The slot shows which path an update took. Metadata alone is written into the existing slot,
// while a new vector moves the record to another slot, and the metadata from the first update has
// to go with it.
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
  // The replaced slot still holds {"n": 4}, which would satisfy both ne 3 and gte 0 if deleted
  // slots were counted.
  ASSERT_TRUE(store.set("other", {5}, json{{"n", 5}}).has_value());

  EXPECT_EQ(store.count_matching(MetadataFilter::eq("n", 3)), 1u);
  EXPECT_EQ(store.count_matching(MetadataFilter::ne("n", 3)), 2u);  // float, other
  // 3, 3.0 and 5 all pass: unlike equality, a range compares integers and floating-point numbers
  // by value.
  EXPECT_EQ(store.count_matching(MetadataFilter::gte("n", 0)), 3u);

  EXPECT_EQ(store.delete_by_filter(MetadataFilter::eq("n", 7)).value(), 0u);
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::ne("n", 3)).value(), 2u);
  EXPECT_TRUE(store.contains("int"));
  EXPECT_TRUE(store.contains("bare"));
  EXPECT_FALSE(store.contains("float"));
  EXPECT_FALSE(store.contains("other"));
}

// count_matching() and delete_by_filter() take what the metadata index answers exactly and test
// the records one by one otherwise: either way they select what matches() selects, live and
// after a reopen, across replacements, metadata updates and deletions; so does a search whose
// filter holds $lt or $gt.
TEST(StoreFilterSelectionTest, IndexedSelectionsEqualPerRecordMatches) {
  kova::MemoryFileSystem fs;
  // The fixed seed makes every run build the same store.
  std::mt19937_64 rng(11);
  auto below = [&rng](uint64_t n) { return rng() % n; };
  auto metadata = [&]() -> json {
    json md = json::object();
    // Half of the draws give an integer from -10 to 29. The other three cases, one in six each,
    // give no metadata, a multiple of 0.5 from 0 to 19.5, or a string.
    switch (below(6)) {
      case 0:
        return json();  // null: no metadata
      case 1:
        md["r"] = static_cast<double>(below(40)) / 2;  // 3.0 beside the integer 3
        break;
      case 2:
        md["r"] = "7";  // a string where numbers are indexed
        break;
      default:
        md["r"] = static_cast<int64_t>(below(40)) - 10;
    }
    md["g"] = static_cast<int64_t>(below(3));
    if (below(2) == 0) md["tag"] = below(2) == 0 ? "red" : "blue";
    return md;
  };
  using F = MetadataFilter;
  // Filters are used by position: filters[4], the range from 3 up to but not including 9, drives
  // the deletion at the end. The filter after it asks for more than 3 and at most 3, which no
  // number satisfies.
  const std::vector<F> filters = {
      F::lt("r", 5),
      F::gt("r", 5),
      F::lte("r", -0.0),
      F::gte("r", 12.5),
      F::and_({F::gte("r", 3), F::lt("r", 9)}),
      F::and_({F::gt("r", 3), F::lte("r", 3)}),
      F::or_({F::lt("r", -5), F::eq("tag", "red")}),
      F::and_({F::lt("r", 20), F::eq("g", 1)}),  // numeric equality: per record
      F::eq("r", 3),
      F::in("r", {3, 4.5}),
      F::ne("tag", "red"),
      // A numeric equality beside a range: a search selects by the per-record test too.
      F::and_({F::in("r", {2, 3, 4, 5, 6}), F::gt("g", 0)}),
      F::or_({F::eq("r", 4), F::lt("g", 1)}),
  };
  auto expected = [&filters](const VectorStore& s, size_t i) {
    std::vector<std::string> out;
    for (const auto& e : s.record_store().iter_live()) {
      if (e.record.metadata && filters[i].matches(*e.record.metadata)) {
        out.emplace_back(s.record_store().id_at(e.slot));
      }
    }
    return out;
  };
  auto check = [&](const VectorStore& s, const char* when) {
    for (size_t i = 0; i < filters.size(); ++i) {
      const std::vector<std::string> want = expected(s, i);
      EXPECT_EQ(s.count_matching(filters[i]), want.size()) << when << " filter #" << i;
      // Filters whose search reports taking equality from the index are compared by count only.
      if (filters[i].search_takes_index_equality()) continue;
      const std::vector<float> query = {0.0f};
      // Asking for as many hits as there are live records keeps the result limit from cutting off
      // a match.
      auto hits = s.knn_search_with_filter_ef_readonly(query, s.record_store().live_count(),
                                                       filters[i], std::nullopt);
      ASSERT_TRUE(hits.has_value());
      std::vector<std::string> found;
      for (const SearchResult& hit : *hits) found.push_back(hit.id);
      std::vector<std::string> sorted_want = want;
      // The expected ids are in slot order and the hits need not be, so both are sorted before the
      // comparison.
      std::sort(found.begin(), found.end());
      std::sort(sorted_want.begin(), sorted_want.end());
      EXPECT_EQ(found, sorted_want) << when << " search, filter #" << i;
    }
  };
  {
    // The enclosing scope ends this store's life before the same path is opened again below.
    VectorStore s =
        testutil::ok(VectorStore::open_with_options("db", testutil::dims_options(1), &fs));
    for (int i = 0; i < 600; ++i) {
      // 600 steps over 300 ids make ids repeat, so many sets replace a record. Deleting an absent
      // id must succeed, whereas updating one fails, so that step falls through to a set.
      const std::string id = std::to_string(below(300));
      const uint64_t what = below(10);
      if (what == 0) {
        ASSERT_TRUE(s.delete_batch(std::vector<std::string>{id}).has_value());
      } else if (what == 1 && s.contains(id)) {
        ASSERT_TRUE(s.update(id, std::nullopt, metadata()).has_value());
      } else {
        ASSERT_TRUE(s.set(id, {static_cast<float>(i)}, metadata()).has_value());
      }
    }
    check(s, "live");
    ASSERT_TRUE(s.flush().has_value());
  }
  VectorStore s = testutil::ok(VectorStore::open("db", &fs));
  check(s, "reopened");
  // A deletion by a range removes exactly the records the per-record test selects.
  const std::vector<std::string> doomed = expected(s, 4);
  // An empty selection would let the deletion checks below pass without anything being deleted.
  ASSERT_FALSE(doomed.empty());
  EXPECT_EQ(s.delete_by_filter(filters[4]).value(), doomed.size());
  for (const std::string& id : doomed) EXPECT_FALSE(s.contains(id)) << id;
  EXPECT_EQ(s.count_matching(filters[4]), 0u);
  check(s, "after a deletion by filter");
}

}  // namespace
}  // namespace kovadb::store
