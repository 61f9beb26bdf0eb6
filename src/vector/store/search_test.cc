/*
 * Checks exact, filtered and batched nearest-neighbour search by comparing results with
 * hand-worked distances or with a slower reference scan. Single searches go through a store built
 * in memory, while the bit-for-bit case skips the store and hands a RecordStore with chosen gaps
 * and deletions straight to exact_nearest_live(). Slots follow insertion order in the small
 * stores, so expected values can be indexed by slot and ties can be predicted. The batch cases
 * compare each entry with a single search, then run the same batch on BatchSearchThread, whose
 * hooks write to locals that are read only after finish() has joined.
 */
#include "src/vector/store/search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/float_order.h"
#include "src/testing/temp_dir.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using distance::DistanceMetric;
using nlohmann::json;
using testutil::build;
using testutil::build_with_dims;
using testutil::result_ids;

VectorStore store_with_metric(DistanceMetric metric, uint64_t dims) {
  VectorStoreOptions options;
  options.dimensions = dims;
  options.metric = metric;
  return build(options);
}

TEST(ExactSearchTest, DimensionChecksComeFirst) {
  // A store of 0 dimensions still compares lengths, so the 128-float query is refused rather than
  // answered with an empty result.
  VectorStore empty0 = build_with_dims(0);
  std::vector<float> q128(128, 0.0f);
  auto r0 = empty0.search_with_options_readonly(q128, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r0.has_value());
  EXPECT_EQ(r0.error().message(), "Query dimension mismatch: expected 0, got 128");

  VectorStore store = build_with_dims(3);
  std::vector<float> q4 = {1, 2, 3, 4};
  auto r = store.search_with_options_readonly(q4, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Query dimension mismatch: expected 3, got 4");
  // A filter must not change which error comes first: the same message is expected with this empty
  // conjunction as with no filter.
  MetadataFilter any = MetadataFilter::and_({});
  auto rf = store.search_with_options_readonly(q4, 5, &any, std::nullopt, std::nullopt);
  ASSERT_FALSE(rf.has_value());
  EXPECT_EQ(rf.error().message(), "Query dimension mismatch: expected 3, got 4");

  // With the right length, an empty store is a success with no hits, which callers can tell apart
  // from the mismatch error.
  std::vector<float> q3 = {1, 2, 3};
  auto none = store.search_with_options_readonly(q3, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ExactSearchTest, DistancesByMetricAndTiesBySlot) {
  const std::vector<float> q = {1, 0};
  struct Case {
    DistanceMetric metric;
    std::vector<float> expected;  // distances of "a" {3,4}, "zero" {0,0}, "b" {0,2}
  };
  // For {3,4}, L2 is sqrt((1-3)^2 + 4^2) = sqrt(20), cosine is 1 - 3/5 and the negated dot product
  // is -3. The zero vector has no direction, so its cosine distance is fixed at 1.0, which ties it
  // with the orthogonal {0,2}.
  const Case cases[] = {
      {DistanceMetric::kL2, {std::sqrt(20.0f), 1.0f, std::sqrt(5.0f)}},
      {DistanceMetric::kCosine, {1.0f - 0.6f, 1.0f, 1.0f}},
      {DistanceMetric::kNegDot, {-3.0f, -0.0f, -0.0f}},
  };
  for (const Case& c : cases) {
    VectorStore store = store_with_metric(c.metric, 2);
    ASSERT_TRUE(store.set("a", {3, 4}, json::object()).has_value());
    ASSERT_TRUE(store.set("zero", {0, 0}, json::object()).has_value());
    ASSERT_TRUE(store.set("b", {0, 2}, json::object()).has_value());
    auto hits = store.knn_search_brute_force(q, 10);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 3u);
    // Hits arrive by distance, so the expected value is looked up by slot: L2 returns slots 1, 2,
    // 0, while the other two metrics return 0, 1, 2.
    for (const RawHit& h : *hits) {
      EXPECT_FLOAT_EQ(h.distance, c.expected[h.slot]) << int(c.metric) << " slot " << h.slot;
    }
    for (size_t i = 1; i < hits->size(); ++i) {
      const RawHit& prev = (*hits)[i - 1];
      const RawHit& cur = (*hits)[i];
      // Equal distances must come in ascending slot order. Cosine exercises this with slots 1 and
      // 2 at 1.0, and the dot product with the same slots at zero, where -0 and +0 compare equal.
      EXPECT_TRUE(prev.distance < cur.distance ||
                  (prev.distance == cur.distance && prev.slot < cur.slot));
    }
  }
}

TEST(ExactSearchTest, MaxDistanceAndLargeK) {
  VectorStore store = build_with_dims(1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), {float(i)}, json{{"i", i}}).has_value());
  }
  const std::vector<float> q = {0};
  // The largest possible k must act as "all records"; arithmetic on k, or storage reserved for it,
  // would overflow or fail here.
  auto all = store.search_with_options_readonly(q, std::numeric_limits<uint64_t>::max(), nullptr,
                                                std::nullopt, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(result_ids(*all), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(*(*all)[2].metadata, (json{{"i", 2}}));

  // The bound is inclusive: r0 lies at distance 0 and passes a bound of 0.
  auto exact = store.search_with_options_readonly(q, 10, nullptr, std::nullopt, 0.0f);
  EXPECT_EQ(result_ids(exact.value()), (std::vector<std::string>{"r0"}));
  auto within = store.search_with_options_readonly(q, 3, nullptr, std::nullopt, 10.0f);
  EXPECT_EQ(within.value().size(), 3u);  // k applies before the bound
  const std::vector<float> far = {-100};
  // The nearest record is 100 away, so the bound removes all three candidates, and that is an
  // empty success, not an error.
  auto none = store.search_with_options_readonly(far, 3, nullptr, std::nullopt, 1.0f);
  EXPECT_TRUE(none.value().empty());
}

TEST(FilteredExactSearchTest, IndexAnsweredAndPerRecordFiltersAgreeWithOracle) {
  VectorStore store = build_with_dims(2);
  for (int i = 0; i < 40; ++i) {
    json meta = {{"group", i % 4}, {"name", "item" + std::to_string(i)}, {"even", i % 2 == 0}};
    // Records 9, 19, 29 and 39 lose their fields, so a filter has to decide what a missing field
    // means.
    if (i % 10 == 9) meta = json::object();
    ASSERT_TRUE(store.set("id" + std::to_string(i), {float(i), float(i % 7)}, meta).has_value());
  }
  // Both are even and close to the query (squared distances 3.25 and 9.25), so they would lead the
  // results of the `even` filter if deleted records were still considered.
  const std::vector<std::string> gone = {"id2", "id4"};
  ASSERT_EQ(store.delete_batch(gone).value(), 2u);

  const std::vector<float> q = {3.5f, 1.0f};
  std::vector<MetadataFilter> filters;
  filters.push_back(MetadataFilter::eq("even", true));           // index answers
  filters.push_back(MetadataFilter::gte("group", 2));            // index answers
  filters.push_back(MetadataFilter::contains("name", "item1"));  // per record
  filters.push_back(MetadataFilter::ne("group", 1));   // per record, empty metadata passes
  filters.push_back(MetadataFilter::eq("group", 99));  // nothing
  for (const MetadataFilter& f : filters) {
    auto got = store.search_with_options_readonly(q, 5, &f, std::nullopt, std::nullopt);
    ASSERT_TRUE(got.has_value());
    // Order matters as well as membership. With `ne`, id0 and id7 tie at squared distance 13.25,
    // and id6 and id9 at 31.25; the lower slot wins, so the five are id3, id0, id7, id8, id6 and
    // id9 is cut.
    EXPECT_EQ(result_ids(*got), testutil::exact_l2_ids(store, q, 5, &f)) << int(f.kind());
    for (const SearchResult& r : *got) {
      EXPECT_NE(r.id, "id2");
      EXPECT_NE(r.id, "id4");
    }
  }
  // Fewer matches than k: every matching record, nearest first.
  MetadataFilter three = MetadataFilter::in("name", {"item1", "item30", "item11"});
  // The squared distances are 6.25, 65.25 and 703.25, so the order comes from the distance and not
  // from the order of names in the filter.
  auto got = store.search_with_options_readonly(q, 10, &three, std::nullopt, std::nullopt);
  EXPECT_EQ(result_ids(got.value()), (std::vector<std::string>{"id1", "id11", "id30"}));
}

TEST(FilteredExactSearchTest, CosineStoreReportsCosineDistanceWithAFilter) {
  VectorStore store = store_with_metric(DistanceMetric::kCosine, 2);
  ASSERT_TRUE(store.set("a", {3, 4}, json{{"k", 1}}).has_value());
  ASSERT_TRUE(store.set("b", {1, 0}, json{{"k", 1}}).has_value());
  MetadataFilter f = MetadataFilter::eq("k", 1);
  const std::vector<float> q = {1, 0};
  auto got = store.search_with_options_readonly(q, 2, &f, std::nullopt, std::nullopt);
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_EQ((*got)[0].id, "b");
  EXPECT_FLOAT_EQ((*got)[0].distance, 0.0f);
  // 1 - 3/5 for {3,4}; a Euclidean distance would be about 4.47 here, so this value shows that the
  // filtered path keeps the store's metric.
  EXPECT_FLOAT_EQ((*got)[1].distance, 0.4f);
}

// The exact scan record by record, as the store first ran it: every live record (of `members`
// when given) scored alone, stably sorted by distance (NaN last), the first k.
std::vector<RawHit> record_by_record_scan(DistanceMetric metric, std::span<const float> query,
                                          const RecordStore& records, const SlotSet* members,
                                          uint64_t k) {
  std::vector<RawHit> hits;
  for (RecordStore::LiveEntry e : records.iter_live()) {
    if (members != nullptr && !members->contains(e.slot)) continue;
    hits.push_back(RawHit{e.slot, exact_distance(metric, query, e.record.vector)});
  }
  // Live records are visited in slot order, so a stable sort leaves ties with the lowest slot
  // first. total_less() gives NaN a place in the order; plain < would break the ordering
  // std::stable_sort requires.
  std::stable_sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) {
    return total_less(a.distance, b.distance);
  });
  // Shrinks only: resizing to a k above the hit count would append made-up hits.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Slot and distance bits of each hit, for exact comparison (NaN included).
std::vector<std::pair<uint64_t, uint32_t>> bits_of(const std::vector<RawHit>& hits) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  // Comparing floats would reject two equal NaNs and accept -0 for +0; comparing their bits does
  // neither.
  for (const RawHit& h : hits) out.emplace_back(h.slot, std::bit_cast<uint32_t>(h.distance));
  return out;
}

TEST(ExactSearchTest, BatchedScanGivesTheRecordByRecordHitsBitForBit) {
  // 1,500 slots of 5-d vectors (the four-wide kernels and their tail), over several chunks of
  // slots: empty slots, a record of another length, one with an empty vector, NaN values, zero
  // vectors (cosine 1.0), many exact ties, deleted runs and scattered deletions.
  constexpr uint32_t kSlots = 1500;
  constexpr uint32_t kDims = 5;
  const auto values = testing::random_vectors(kSlots, kDims, 21);
  std::vector<std::optional<Record>> slots(kSlots);
  SlotSet deleted;
  for (uint32_t s = 0; s < kSlots; ++s) {
    if (s % 97 == 13) continue;  // empty
    std::vector<float> v = values[s];
    // Slot 7 itself is deleted below (7 % 3 == 1), so for the query values[7] under L2 the first
    // exact match is slot 57, not 7.
    if (s % 50 == 7) v = values[7];  // ties with slot 7
    if (s % 211 == 3) v.assign(kDims, 0.0f);
    if (s == 1002) v[2] = std::numeric_limits<float>::quiet_NaN();
    if (s == 1005) v.resize(3);
    if (s == 1008) v.clear();
    slots[s] = Record("r" + std::to_string(s), std::move(v));
    if ((s >= 300 && s < 700) || s % 3 == 1) deleted.insert(s);
  }
  const RecordStore records = RecordStore::from_snapshot(std::move(slots), deleted, kDims);
  // The three odd records only exercise the scan if the deletion rules above spare them; all three
  // slots are divisible by 3.
  for (uint32_t s : {1002u, 1005u, 1008u}) ASSERT_TRUE(records.is_live(s)) << s;

  // Mixes live slots with an empty one (13), deleted ones (1 and 7) and two past the table (1500
  // and 90000). Seven of the twelve can be hits, so k = 10 already exceeds them.
  std::vector<uint32_t> sparse = {0, 1, 7, 13, 57, 107, 1002, 1005, 1008, 1499, 1500, 90000};
  std::vector<uint32_t> dense;
  // Every even slot up to 1538: 770 members, of which the last 20 lie past the end of the table.
  for (uint32_t s = 0; s < kSlots + 40; s += 2) dense.push_back(s);
  const SlotSet none_set;
  const SlotSet sparse_set = SlotSet::from_values(sparse);
  const SlotSet dense_set = SlotSet::from_values(dense);
  // A null set means no restriction, while an empty set selects nothing; the two must not be
  // confused.
  const SlotSet* member_sets[] = {nullptr, &none_set, &sparse_set, &dense_set};
  const uint64_t ks[] = {0, 1, 3, 10, 200, 2000, std::numeric_limits<uint64_t>::max()};
  std::vector<std::vector<float>> queries = {values[7], values[1200], std::vector<float>(kDims)};
  queries.push_back(values[9]);
  // An infinite component makes distances infinite, so many tie, and infinity times zero gives
  // NaN; the order then rests on the tie and NaN rules.
  queries.back()[0] = std::numeric_limits<float>::infinity();
  for (DistanceMetric metric :
       {DistanceMetric::kL2, DistanceMetric::kCosine, DistanceMetric::kNegDot}) {
    for (const auto& query : queries) {
      for (const SlotSet* members : member_sets) {
        for (uint64_t k : ks) {
          EXPECT_EQ(bits_of(exact_nearest_live(metric, query, records, members, k)),
                    bits_of(record_by_record_scan(metric, query, records, members, k)))
              << int(metric) << " k " << k << " members "
              << (members == nullptr ? -1 : int(members->cardinality()));
        }
      }
    }
  }
}

// 300 random 4-d records, "v0" to "v299".
VectorStore batch_store() {
  VectorStore store = build_with_dims(4);
  auto vectors = testing::random_vectors(300, 4, 7);
  for (size_t i = 0; i < vectors.size(); ++i) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a store.
    EXPECT_TRUE(store.set("v" + std::to_string(i), vectors[i], json::object()).has_value());
  }
  return store;
}

TEST(BatchSearchTest, EntriesMatchSingleSearchesInOrder) {
  VectorStore store = batch_store();
  auto queries = testing::random_vectors(64, 4, 8);
  // One bad query must fail in its own entry and leave the other 63 answered.
  queries[2] = {1, 2, 3};  // wrong length
  auto batch = store.search_batch_with_metadata(queries, 5, std::nullopt);
  ASSERT_EQ(batch.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto single =
        store.search_with_options_readonly(queries[i], 5, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(batch[i].has_value(), single.has_value()) << i;
    if (!single.has_value()) {
      EXPECT_EQ(batch[i].error().message(), "Query dimension mismatch: expected 4, got 3");
      continue;
    }
    EXPECT_EQ(result_ids(*batch[i]), result_ids(*single)) << i;
  }
  EXPECT_TRUE(store.search_batch_with_metadata({}, 5, std::nullopt).empty());

  VectorStore empty = build_with_dims(4);
  // The length check also comes before the empty-store shortcut: entry 2 is an error, the rest are
  // empty successes.
  auto on_empty = empty.search_batch_with_metadata(queries, 3, 50);
  for (size_t i = 0; i < on_empty.size(); ++i) {
    ASSERT_EQ(on_empty[i].has_value(), i != 2) << i;
    if (i != 2) {
      EXPECT_TRUE(on_empty[i]->empty());
    }
  }
}

// The searching thread reaches the store once through the caller's hold, hands every query's
// outcome over exactly once while it holds it, and ends after the last; what the search throws
// comes back from finish() after the end was signalled.
TEST(BatchSearchTest, TheSearchThreadHandsEachOutcomeOverOnceUnderTheHold) {
  VectorStore store = batch_store();
  auto queries = testing::random_vectors(200, 4, 9);
  queries[5] = {1, 2, 3};  // wrong length
  const auto expected = store.search_batch_with_metadata(queries, 5, std::nullopt);

  std::mutex mutex;
  std::vector<int> handed(queries.size(), 0);
  std::vector<std::optional<VectorStore::BatchOutcome>> got(queries.size());
  std::atomic<bool> held{false};
  // `holds` and `ended` need no lock: the searching thread writes them and this one reads them
  // after finish() has joined. `held` is atomic because the outcome hook reads it while the search
  // runs.
  int holds = 0;
  bool ended = false;
  // The hooks and the query span refer to locals declared earlier, which are destroyed after the
  // thread object, whose destructor joins.
  BatchSearchThread thread(
      [&](const std::function<void(const VectorStore&)>& search) {
        ++holds;
        held = true;
        search(store);
        held = false;
      },
      queries, 5, std::nullopt,
      [&](size_t i, VectorStore::BatchOutcome outcome) {
        EXPECT_TRUE(held.load());
        std::lock_guard lock(mutex);
        ++handed[i];
        got[i] = std::move(outcome);
      },
      [&] {
        // The end is signalled after the hold is released, so whoever waits for it does not find
        // the store still held.
        EXPECT_FALSE(held.load());
        ended = true;
      });
  thread.finish();
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(ended);
  for (size_t i = 0; i < queries.size(); ++i) {
    // A count catches both a lost outcome (0) and a repeated one (2), which the stored outcome
    // alone would hide. It also guards the dereference of got[i] below.
    ASSERT_EQ(handed[i], 1) << i;
    ASSERT_EQ(got[i]->has_value(), expected[i].has_value()) << i;
    if (expected[i].has_value()) {
      EXPECT_EQ(result_ids(**got[i]), result_ids(*expected[i])) << i;
    }
  }

  bool failed_ended = false;
  // Throws before calling `search`, so no outcome may arrive. The exception must not leave the
  // thread function, which would end the process; it is kept until finish() rethrows it, and
  // `ended` still runs so that a waiting caller wakes.
  BatchSearchThread failing(
      [](const std::function<void(const VectorStore&)>&) { throw std::runtime_error("no hold"); },
      queries, 5, std::nullopt, [](size_t, VectorStore::BatchOutcome) { ADD_FAILURE(); },
      [&] { failed_ended = true; });
  EXPECT_THROW(failing.finish(), std::runtime_error);
  EXPECT_TRUE(failed_ended);
}

}  // namespace
}  // namespace kovadb::store
