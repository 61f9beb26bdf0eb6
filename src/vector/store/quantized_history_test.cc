// SQ8 stores whose graph was rebuilt over a history of writes, deletions and reopenings still
// find every record by its own vector about as well as a fresh store of the same records.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/fault_point.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/vectors.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using testutil::item;
using testutil::ok;
using Vec = std::vector<float>;

const std::string kPath = "/db";

VectorStoreOptions sq8_options(uint64_t dims) {
  VectorStoreOptions o;
  o.dimensions = dims;
  o.quantization = true;
  return o;
}

// Live records whose own vector is not among the k hits of a search for it (a hit at distance
// 0 counts: an equal vector of another record is as good a hit).
size_t self_misses(const VectorStore& s, uint64_t k = 5) {
  size_t misses = 0;
  for (RecordStore::LiveEntry e : s.record_store().iter_live()) {
    const Vec q(e.record.vector.begin(), e.record.vector.end());
    auto hits = s.search_with_options_readonly(q, k, nullptr, std::nullopt, std::nullopt);
    EXPECT_TRUE(hits.has_value());
    if (!hits.has_value()) return SIZE_MAX;
    bool found = false;
    for (const SearchResult& h : *hits) found = found || h.id == e.record.id || h.distance <= 1e-6f;
    misses += found ? 0 : 1;
  }
  return misses;
}

// The same for a fresh in-memory SQ8 store of the live records of `s`, written in one batch.
size_t fresh_self_misses(const VectorStore& s) {
  VectorStore fresh = testutil::build(sq8_options(s.dimensions()));
  std::vector<Record> batch;
  for (RecordStore::LiveEntry e : s.record_store().iter_live()) {
    batch.push_back(
        item(std::string(e.record.id), Vec(e.record.vector.begin(), e.record.vector.end())));
  }
  EXPECT_TRUE(fresh.set_batch(std::move(batch)).has_value());
  return self_misses(fresh);
}

std::vector<std::string> ids_of(size_t from, size_t to) {
  std::vector<std::string> ids;
  for (size_t i = from; i < to; ++i) ids.push_back("r" + std::to_string(i));
  return ids;
}

constexpr size_t kDims = 8;
constexpr size_t kRecords = 6000;

// Records written in chunks into a stored graph, then the first slots deleted and
// checkpointed, so that they have lost their vectors once the store is reopened.
void write_history(kova::MemoryFileSystem& fs) {
  const auto data = testing::clustered(kRecords, kDims, 40, 0.6f, 7, 8);
  VectorStore s = ok(VectorStore::open_with_options(kPath, sq8_options(kDims), &fs));
  for (size_t begin = 0; begin < kRecords; begin += 1500) {
    std::vector<Record> chunk;
    for (size_t i = begin; i < begin + 1500; ++i) {
      chunk.push_back(item("r" + std::to_string(i), data[i], {{{"n", static_cast<int>(i % 7)}}}));
    }
    ASSERT_TRUE(s.set_batch(std::move(chunk)).has_value());
    ASSERT_TRUE(s.flush().has_value());
  }
  ASSERT_EQ(s.delete_batch(ids_of(0, 600)).value(), 600u);
  ASSERT_TRUE(s.flush().has_value());
}

// The ids a filtered search finds for a few records' vectors, and the matching count.
std::pair<std::vector<std::vector<std::string>>, uint64_t> filtered_view(const VectorStore& s) {
  const MetadataFilter filter = MetadataFilter::eq("n", 3);
  std::vector<std::vector<std::string>> found;
  for (RecordStore::LiveEntry e : s.record_store().iter_live()) {
    if (e.slot % 97 != 0) continue;
    const Vec q(e.record.vector.begin(), e.record.vector.end());
    found.push_back(testutil::result_ids(
        s.search_with_options_readonly(q, 10, &filter, std::nullopt, std::nullopt).value()));
  }
  return {found, s.count_matching(filter)};
}

// The history that left SQ8 graphs weakly searchable: after write_history, a deletion crossing
// the rebuild share, which builds the graph again over every slot. The dead slots'
// placeholders must not decide the quantiser of the new graph.
TEST(QuantizedHistoryTest, RebuildOverDeadSlotsFindsEveryRecord) {
  kova::MemoryFileSystem fs;
  ASSERT_NO_FATAL_FAILURE(write_history(fs));
  {
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    const auto more = ids_of(600, 2700);  // 45 % dead in all: the deletion rebuilds the graph
    ASSERT_EQ(s.delete_batch(more).value(), more.size());
    ASSERT_EQ(s.vector_index()->linked_count(), s.len());  // rebuilt: only live nodes linked
    const size_t fresh = fresh_self_misses(s);
    EXPECT_LE(self_misses(s), fresh + 2);
    ASSERT_TRUE(s.flush().has_value());
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  EXPECT_LE(self_misses(s), fresh_self_misses(s) + 2);
}

// The heap runs out where that rebuild trains its quantiser: the deletion still holds, the old
// graph stays in place and answers as a store whose deletion did not rebuild, live and after
// reopening.
TEST(QuantizedHistoryTest, AFailedTrainingKeepsTheOldGraph) {
  kova::MemoryFileSystem fs;
  ASSERT_NO_FATAL_FAILURE(write_history(fs));
  const auto more = ids_of(600, 2700);
  // The reference: the same deletion with rebuilds out of reach.
  std::pair<std::vector<std::vector<std::string>>, uint64_t> expected;
  {
    kova::MemoryFileSystem copy;
    for (const char* file : {"/db.kova", "/db.wal"}) copy.set_contents(file, *fs.contents(file));
    VectorStore s = ok(VectorStore::open(kPath, &copy));
    s.set_rebuild_dead_share(2.0);
    ASSERT_EQ(s.delete_batch(more).value(), more.size());
    expected = filtered_view(s);
  }
  {
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    const uint64_t linked = s.vector_index()->linked_count();
    FaultPoints::fail_after(0);  // the first point of the deletion is the training's
    auto deleted = s.delete_batch(more);
    FaultPoints::disarm();
    ASSERT_EQ(deleted.value(), more.size());
    EXPECT_EQ(s.vector_index()->linked_count(), linked);
    EXPECT_EQ(s.len(), kRecords - 2700);
    EXPECT_TRUE(filtered_view(s) == expected);
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(s.len(), kRecords - 2700);
  EXPECT_TRUE(filtered_view(s) == expected);
}

}  // namespace
}  // namespace kovadb::store
