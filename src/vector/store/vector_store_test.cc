/*
 * Drives a vector store through its public calls and checks the records, slots, metadata index and
 * log entries that result. A write takes the next slot and a replacement leaves its old slot
 * marked deleted, so the tests trace slot numbers as well as the live count. The first group uses
 * stores built by the test helpers, one of them flushed to a memory file system and reopened. The
 * second group attaches a file to such a store, then counts sync calls and parses the pending log
 * entries in the order they were written.
 */
#include "src/vector/store/vector_store.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/memory_file_system.h"
#include "src/kova/wal.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/store_test_util.h"

namespace kovadb::store {
namespace {

using distance::DistanceMetric;
using nlohmann::json;
using testutil::build;
using testutil::build_with_dims;
using testutil::item;

// An unset rescore and oversample follow the quantization flag: true and 2.0 with it, false and
// 1.0 without. A value that is given wins over both.
TEST(VectorStoreOptionsTest, DefaultsFollowQuantisation) {
  struct Case {
    bool quantization;
    std::optional<bool> rescore;
    std::optional<float> oversample;
    bool want_rescore;
    float want_oversample;
  };
  // The first two rows leave both options unset. The last two set rescore against what the flag
  // alone would give, so a store that ignored the option would fail there.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, false, 1.0f},
      {true, std::nullopt, std::nullopt, true, 2.0f},
      {true, false, 1.5f, false, 1.5f},
      {false, true, 3.0f, true, 3.0f},
  };
  for (const Case& c : cases) {
    VectorStoreOptions options;
    options.dimensions = 8;
    options.quantization = c.quantization;
    options.rescore = c.rescore;
    options.oversample = c.oversample;
    VectorStore store = build(options);
    EXPECT_EQ(store.rescore(), c.want_rescore);
    EXPECT_EQ(store.oversample(), c.want_oversample);
    EXPECT_EQ(store.quantization(), c.quantization);
  }

  VectorStore plain = build_with_dims(128);
  EXPECT_EQ(plain.m(), 16u);
  EXPECT_EQ(plain.ef_construction(), 100u);
  EXPECT_EQ(plain.ef_search(), 100u);
  EXPECT_EQ(plain.metric(), DistanceMetric::kL2);
  EXPECT_EQ(plain.dimensions(), 128u);
  EXPECT_EQ(plain.len(), 0u);
  EXPECT_FALSE(plain.text_search().has_value());

  // Each value differs from the default checked above (24 against 16, 200 and 40 against 100,
  // cosine against L2), so an option lost on the way cannot pass unnoticed.
  VectorStoreOptions given;
  given.m = 24;
  given.ef_construction = 200;
  given.ef_search = 40;
  given.metric = DistanceMetric::kCosine;
  VectorStore custom = build(given);
  EXPECT_EQ(custom.m(), 24u);
  EXPECT_EQ(custom.ef_construction(), 200u);
  EXPECT_EQ(custom.ef_search(), 40u);
  EXPECT_EQ(custom.metric(), DistanceMetric::kCosine);
}

TEST(VectorStoreWriteTest, FirstRecordFixesDimensionAndWrongLengthsChangeNothing) {
  // Dimension 0 leaves the length open: the first stored vector, of three floats, sets it to 3,
  // and the four floats of "b" are then refused.
  VectorStore store = build_with_dims(0);
  ASSERT_EQ(store.set("a", {1, 2, 3}, json{{"k", 1}}).value(), 0u);
  EXPECT_EQ(store.dimensions(), 3u);

  auto bad = store.set("b", {1, 2, 3, 4}, json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: store expects 3, got 4");
  // len() alone would miss a slot that was taken and then marked deleted, since it counts live
  // records only.
  EXPECT_EQ(store.record_store().slot_count(), 1u);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_FALSE(store.get("b").has_value());
}

TEST(VectorStoreWriteTest, NonFiniteVectorsAreRefusedBeforeTheTableIsTouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  VectorStore store = build_with_dims(3);
  ASSERT_TRUE(store.set("a", {1, 2, 3}, json::object()).has_value());
  for (float bad : {nan, inf, -inf}) {
    // The id is already live, so a refusal that came after the old record was retired would lose
    // {1, 2, 3}.
    auto single = store.set("a", {1, bad, 3}, json::object());
    ASSERT_FALSE(single.has_value());
    EXPECT_NE(single.error().message().find("Vector contains invalid values (NaN or Infinity)"),
              std::string::npos)
        << single.error().message();

    std::vector<Record> replace;
    replace.push_back(item("a", {bad, 0, 0}));
    EXPECT_FALSE(store.set_batch(std::move(replace)).has_value());

    // The valid "x" stands before the bad "y": checking each item only as it is written would
    // leave "x" stored.
    std::vector<Record> fresh;
    fresh.push_back(item("x", {0, 0, 0}));
    fresh.push_back(item("y", {0, 0, bad}));
    EXPECT_FALSE(store.set_batch(std::move(fresh)).has_value());
  }
  // The live record is untouched and no slot was taken.
  EXPECT_EQ(store.record_store().slot_count(), 1u);
  EXPECT_EQ(store.get("a")->vector, (std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(store.get("x").has_value());
}

TEST(VectorStoreWriteTest, ReplacementMovesTheRecordAndItsMetadata) {
  VectorStore store = build_with_dims(2);
  ASSERT_EQ(store.set("a", {0, 0}, json{{"color", "red"}}).value(), 0u);
  ASSERT_EQ(store.set("b", {1, 1}, json{{"color", "red"}}).value(), 1u);
  // The replacement goes to slot 2 and is not written over slot 0. Slots 1 and 2 are live, slot 0
  // is dead, and len() stays at 2.
  ASSERT_EQ(store.set("a", {2, 2}, json{{"color", "blue"}}).value(), 2u);

  EXPECT_EQ(store.len(), 2u);
  EXPECT_TRUE(store.record_store().is_deleted(0));
  // The bitmap is read straight from the index, because for_each_matching skips dead slots and
  // would hide a stale entry. Had slot 0 stayed under "red", the result would be {0, 1}.
  auto red = MetadataFilter::eq("color", "red")
                 .evaluate_bitmap(store.metadata_index(), TableMetadata{store.record_store()});
  auto blue = MetadataFilter::eq("color", "blue")
                  .evaluate_bitmap(store.metadata_index(), TableMetadata{store.record_store()});
  ASSERT_TRUE(red.has_value() && blue.has_value());
  EXPECT_EQ(red->to_vector(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(blue->to_vector(), (std::vector<uint32_t>{2}));
  // "a" now follows "b" because its live record sits in slot 2, behind slot 1.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b", "a"}));
}

TEST(VectorStoreWriteTest, BatchReturnsReplacementsThenNewRecords) {
  VectorStore store = build_with_dims(2);
  EXPECT_TRUE(store.set_batch({}).value().empty());
  ASSERT_TRUE(store.set("old", {0, 0}, json::object()).has_value());

  // Slot 0 holds the first "old". The batch gives slot 1 to the new "old", 2 to "n1", and 3 and 4
  // to the two "dup" records, so the returned slots do not line up with the items passed in.
  std::vector<Record> items;
  items.push_back(item("n1", {1, 0}));
  items.push_back(item("old", {9, 9}, json{{"v", 2}}));
  items.push_back(item("dup", {2, 0}, json{{"v", 1}}));
  items.push_back(item("dup", {3, 0}, json{{"v", 3}}));
  auto slots = store.set_batch(std::move(items));
  ASSERT_TRUE(slots.has_value()) << slots.error().message();
  // The replacement of "old" is written first, then the new records in batch order.
  EXPECT_EQ(*slots, (std::vector<uint32_t>{1, 2, 3, 4}));
  // Five slots are taken; 0 (the first "old") and 3 (the first "dup") are dead, which leaves three
  // live records.
  EXPECT_EQ(store.len(), 3u);
  EXPECT_EQ(store.get("old")->vector, (std::vector<float>{9, 9}));
  // A new id given twice is new both times; the second one stays live.
  EXPECT_EQ(store.get("dup")->vector, (std::vector<float>{3, 0}));
  EXPECT_EQ(*store.get("dup")->metadata, (json{{"v", 3}}));
}

TEST(VectorStoreWriteTest, BatchOfWrongLengthsStoresNoNewRecord) {
  VectorStore store = build_with_dims(3);
  std::vector<Record> items;
  items.push_back(item("a", {1, 2, 3}));
  // The wrong length comes second, so a slot count of 0 shows that the lengths were checked before
  // the valid "a" was written.
  items.push_back(item("b", {1, 2, 3, 4}));
  auto r = store.set_batch(std::move(items));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("dimension mismatch"), std::string::npos);
  EXPECT_EQ(store.record_store().slot_count(), 0u);

  // The store is still empty here, yet a batch led by a two-float vector cannot change the
  // dimension it was built with.
  std::vector<Record> wrong_first;
  wrong_first.push_back(item("a", {1, 2}));
  auto r2 = store.set_batch(std::move(wrong_first));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "Vector dimension mismatch: store expects 3, got 2");
}

// Where the arrays a single write appends to lie: the record table's vectors and ids, the
// graph's node records and, in segments, the mutable segment's slot list. A write that finds
// one of them sized exactly to the records stored copies it whole to a new place.
struct AppendedArrays {
  const float* vectors = nullptr;
  const char* ids = nullptr;
  const uint8_t* nodes = nullptr;
  // Stays null for a store without segments, and so compares equal before and after the writes.
  const uint32_t* slots = nullptr;
  // Compares addresses, not contents: an array copied to a new place differs even when it holds
  // the same elements.
  bool operator==(const AppendedArrays&) const = default;
};

// Takes the address of element 0 in each array, so the store must hold a record and, with
// segments, the mutable segment must hold a node. Without segments, hnsw_index() must not be null.
AppendedArrays appended_arrays(const VectorStore& s) {
  AppendedArrays a{s.record_store().vector_at(0).data(), s.record_store().id_at(0).data()};
  if (const hnsw::SegmentManager* segments = s.segments()) {
    a.nodes = segments->mutable_segment().index().storage().record(0);
    a.slots = segments->mutable_segment().slots().data();
  } else {
    a.nodes = s.hnsw_index()->index().storage().record(0);
  }
  return a;
}

// Makes ids "r<first>" to "r<first + n - 1>" with repeatable vectors. With first 5 and dims 8,
// "r5" holds sin(40) to sin(47); sines are finite, so the store's check for NaN and infinity
// accepts them.
std::vector<Record> numbered_batch(size_t n, size_t first, uint32_t dims) {
  std::vector<Record> batch;
  for (size_t i = first; i < first + n; ++i) {
    std::vector<float> v(dims);
    for (uint32_t d = 0; d < dims; ++d) v[d] = std::sin(float(i * dims + d));
    batch.push_back(item("r" + std::to_string(i), std::move(v), json{{"i", i}}));
  }
  return batch;
}

TEST(VectorStoreWriteTest, SingleWritesAfterABatchOrAReopenMoveNoStoredArray) {
  constexpr uint32_t kDims = 8;
  constexpr size_t kBatch = 2000;
  // A failed ASSERT leaves only this lambda, not the test that calls it. The ids "single0" to
  // "single2" are new to the store, so each write appends and replaces nothing.
  auto expect_single_writes_in_place = [&](VectorStore& s) {
    const AppendedArrays before = appended_arrays(s);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          s.set("single" + std::to_string(i), std::vector<float>(kDims, float(i)), json{{"i", i}})
              .has_value());
    }
    EXPECT_EQ(appended_arrays(s), before);
  };
  {
    SCOPED_TRACE("one batch into an empty store");
    VectorStore s = build_with_dims(kDims);
    ASSERT_TRUE(s.set_batch(numbered_batch(kBatch, 0, kDims)).has_value());
    expect_single_writes_in_place(s);
  }
  {
    SCOPED_TRACE("a batch linked into the segments a store has");
    VectorStore s = build_with_dims(kDims);
    // With this record written first, the batch meets a store that is no longer empty, unlike the
    // block above.
    ASSERT_TRUE(s.set("first", std::vector<float>(kDims, 0.5f), nullptr).has_value());
    ASSERT_TRUE(s.set_batch(numbered_batch(kBatch, 0, kDims)).has_value());
    expect_single_writes_in_place(s);
  }
  {
    SCOPED_TRACE("a reopened store");
    kova::MemoryFileSystem fs;
    {
      // The inner scope destroys this store before the same path is opened again, while fs
      // outlives both and keeps the flushed files.
      VectorStore s =
          testutil::ok(VectorStore::open_with_options("/db", testutil::dims_options(kDims), &fs));
      ASSERT_TRUE(s.set_batch(numbered_batch(kBatch, 0, kDims)).has_value());
      ASSERT_TRUE(s.flush().has_value());
    }
    VectorStore s = testutil::ok(VectorStore::open("/db", &fs));
    // Guards the pointer that appended_arrays follows when segments() is null.
    ASSERT_NE(s.hnsw_index(), nullptr);
    expect_single_writes_in_place(s);
    EXPECT_EQ(s.len(), kBatch + 3);
  }
}

TEST(VectorStoreReadTest, DeleteGetIdsAndItems) {
  VectorStore store = build_with_dims(2);
  ASSERT_TRUE(store.set("a", {1, 0}, json{{"tag", "x"}}).has_value());
  std::vector<Record> plain;
  // Goes through set_batch because a Record can lack metadata, while set() takes a JSON value.
  plain.push_back(item("b", {0, 1}));  // no metadata at all
  ASSERT_TRUE(store.set_batch(std::move(plain)).has_value());
  ASSERT_TRUE(store.set("c", {1, 1}, json::object()).has_value());

  // The same record reads differently by call: get() gives an empty object for missing metadata,
  // items() gives JSON null.
  EXPECT_EQ(*store.get("b")->metadata, json::object());
  auto items = store.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].metadata->is_null());
  EXPECT_EQ(*items[0].metadata, (json{{"tag", "x"}}));

  EXPECT_EQ(store.delete_batch({}).value(), 0u);
  // The count covers records really deleted: the second "a" and the unknown "zzz" add nothing and
  // are no error.
  const std::vector<std::string> ids = {"a", "a", "zzz"};
  EXPECT_EQ(store.delete_batch(ids).value(), 1u);
  EXPECT_FALSE(store.get("a").has_value());
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(store.len(), 2u);
  auto tagged = MetadataFilter::eq("tag", "x")
                    .evaluate_bitmap(store.metadata_index(), TableMetadata{store.record_store()});
  // The index may give no answer or an empty set for a value that no record has any more; both
  // pass.
  EXPECT_TRUE(!tagged.has_value() || tagged->empty());

  // A later insert of the same id takes a new slot.
  EXPECT_EQ(store.set("a", {5, 5}, json::object()).value(), 3u);
}

}  // namespace
}  // namespace kovadb::store

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::item;

class LoggedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use store_ without
    // checking it.
    auto file = kova::KovaFile::create("db", 2, fs_);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    store_ = std::make_unique<VectorStore>(testutil::build_with_dims(2));
    VectorStoreTestPeer::attach_storage(*store_, std::move(file).value(), "db");
  }
  std::vector<kova::WalEntry> pending() {
    auto entries = store_->mutable_storage()->pending_wal_entries();
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // list is empty, and the caller's check on its size stops the test.
    EXPECT_TRUE(entries.has_value());
    return entries.has_value() ? std::move(entries).value() : std::vector<kova::WalEntry>{};
  }
  // A running total that includes the syncs made while the file was created, so a test compares
  // against a base taken at its start.
  uint64_t syncs() const { return fs_.calls(kova::FsOp::kSync); }

  // Declared before store_ and so destroyed after it: the file attached to the store lives on this
  // file system.
  kova::MemoryFileSystem fs_;
  std::unique_ptr<VectorStore> store_;
};

TEST_F(LoggedStoreTest, WritesAppendEntriesAndOnlyBatchesAndDeletesSync) {
  const uint64_t base = syncs();
  ASSERT_TRUE(store_->set("a", {1, 2}, json{{"k", "v"}}).has_value());
  EXPECT_EQ(syncs(), base);  // single writes stay buffered

  EXPECT_TRUE(store_->set_batch({}).value().empty());
  EXPECT_EQ(syncs(), base);

  std::vector<Record> items;
  items.push_back(item("b", {3, 4}));
  items.push_back(item("a", {5, 6}, json{{"k", "w"}}));
  ASSERT_TRUE(store_->set_batch(std::move(items)).has_value());
  EXPECT_EQ(syncs(), base + 1);

  // Only the first "a" and "b" name live records, so two deletions are counted and logged.
  const std::vector<std::string> ids = {"a", "a", "missing", "b"};
  EXPECT_EQ(store_->delete_batch(ids).value(), 2u);
  EXPECT_EQ(syncs(), base + 2);  // one forced write for the call, after its last entry

  auto entries = pending();
  // One entry from the single write, two from the batch and two from the deletions. The empty
  // batch, the repeated "a" and "missing" leave none.
  ASSERT_EQ(entries.size(), 5u);
  // Replacement first, then the new record, then the deletions in list order.
  auto first = kova::parse_wal_insert(entries[0].payload).value();
  EXPECT_EQ(first.id, "a");
  ASSERT_TRUE(first.metadata.has_value());
  EXPECT_EQ(std::string(first.metadata->begin(), first.metadata->end()), R"({"k":"v"})");
  EXPECT_EQ(kova::parse_wal_insert(entries[1].payload).value().id, "a");
  auto plain = kova::parse_wal_insert(entries[2].payload).value();
  EXPECT_EQ(plain.id, "b");
  // A record without metadata is logged with none, not as a JSON null or an empty object.
  EXPECT_FALSE(plain.metadata.has_value());
  EXPECT_EQ(kova::parse_wal_delete(entries[3].payload).value(), "a");
  EXPECT_EQ(kova::parse_wal_delete(entries[4].payload).value(), "b");
}

TEST_F(LoggedStoreTest, FailedDeleteLogIsReportedAfterTheDeletionInMemory) {
  ASSERT_TRUE(store_->set("a", {1, 2}, json::object()).has_value());
  ASSERT_TRUE(store_->set("b", {3, 4}, json::object()).has_value());
  // Every sync fails from the next one on. The two single writes above do not sync, so the
  // deletion is the first to meet the failure.
  fs_.fail_after(kova::FsOp::kSync, 0, /*sticky=*/true);
  const std::vector<std::string> ids = {"a", "b"};
  // An error here does not mean that the records are still there: both are gone from memory.
  // delete_by_filter passes this result on unchanged, so its callers must expect the same.
  auto r = store_->delete_batch(ids);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(store_->get("a").has_value());
  EXPECT_FALSE(store_->get("b").has_value());
  EXPECT_EQ(store_->len(), 0u);
  // Runs before the fixture destroys store_, so closing the store does not meet the injected
  // failure.
  fs_.clear_failures();
}

}  // namespace
}  // namespace kovadb::store
