// SQ8 stores whose graph was rebuilt over a history of writes, deletions and reopenings still
// find every record by its own vector about as well as a fresh store of the same records.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The history that left SQ8 graphs weakly searchable: records written in chunks into a stored
// graph, the first slots deleted and checkpointed (so that they lose their vectors after
// reopening), then a deletion crossing the rebuild share, which builds the graph again over
// every slot. The dead slots' placeholders must not decide the quantiser of the new graph.
TEST(QuantizedHistoryTest, RebuildOverDeadSlotsFindsEveryRecord) {
  constexpr size_t kDims = 8;
  constexpr size_t kRecords = 6000;
  const auto data = testing::clustered(kRecords, kDims, 40, 0.6f, 7, 8);
  kova::MemoryFileSystem fs;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, sq8_options(kDims), &fs));
    for (size_t begin = 0; begin < kRecords; begin += 1500) {
      std::vector<Record> chunk;
      for (size_t i = begin; i < begin + 1500; ++i)
        chunk.push_back(item("r" + std::to_string(i), data[i]));
      ASSERT_TRUE(s.set_batch(std::move(chunk)).has_value());
      ASSERT_TRUE(s.flush().has_value());
    }
    const auto first = ids_of(0, 600);
    ASSERT_EQ(s.delete_batch(first).value(), 600u);
    ASSERT_TRUE(s.flush().has_value());
  }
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

}  // namespace
}  // namespace kovadb::store
