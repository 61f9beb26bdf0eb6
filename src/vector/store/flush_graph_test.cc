// The graph a checkpoint stores for a store that holds segments: the segments' own graph with
// a node for every slot, in slot order, rather than a second build over every record; and a
// failure on the way loses no acknowledged write.
#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"
#include "src/kova/paths.h"
#include "src/testing/vectors.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::contents;
using testutil::item;
using testutil::ok;
using Vec = std::vector<float>;

constexpr size_t kDims = 16;
const std::string kPath = "/db";

VectorStoreOptions options_of(bool quantized) {
  VectorStoreOptions o;
  o.dimensions = kDims;
  o.quantization = quantized;
  return o;
}

// Records "<prefix>i" for i in [first, last) with their vectors, in chunks of `chunk`, each
// with metadata {"g": i % 3}.
void load(VectorStore& s, const std::vector<Vec>& vectors, size_t first, size_t last, size_t chunk,
          const std::string& prefix = "v") {
  for (size_t at = first; at < last; at += chunk) {
    std::vector<Record> batch;
    for (size_t i = at; i < std::min(last, at + chunk); ++i) {
      batch.push_back(item(prefix + std::to_string(i), vectors[i], json{{"g", int(i % 3)}}));
    }
    ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
  }
}

double recall_at_10(const VectorStore& s, const std::vector<Vec>& queries) {
  double total = 0;
  for (const Vec& q : queries) {
    const std::vector<std::string> truth = testutil::exact_l2_ids(s, q, 10);
    const SearchResults found =
        s.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt).value();
    std::set<std::string> want(truth.begin(), truth.end());
    for (const SearchResult& r : found) total += want.count(r.id) != 0 ? 0.1 : 0.0;
  }
  return total / static_cast<double>(queries.size());
}

// What a reader sees: the records, the count and hits of a metadata filter, unfiltered hits.
struct Seen {
  std::map<std::string, std::pair<Vec, json>> records;
  uint64_t filtered_count = 0;
  std::vector<std::string> filtered;
  std::vector<std::string> nearest;
  bool operator==(const Seen&) const = default;
};

Seen seen(const VectorStore& s, const Vec& q) {
  const MetadataFilter g1 = MetadataFilter::eq("g", 1);
  return Seen{
      contents(s), s.count_matching(g1),
      testutil::result_ids(
          s.search_with_options_readonly(q, 10, &g1, std::nullopt, std::nullopt).value()),
      testutil::result_ids(
          s.search_with_options_readonly(q, 10, nullptr, std::nullopt, std::nullopt).value())};
}

// slot -> the slots of its node's level-0 neighbours, for every node of `graph`, whose node n
// holds slot slot_of(n).
template <typename SlotOf>
std::map<uint32_t, std::vector<uint32_t>> links_by_slot(const hnsw::HNSWIndex& graph,
                                                        SlotOf slot_of) {
  const hnsw::NodeStorage& storage = graph.storage();
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (uint32_t node = 0; node < graph.len(); ++node) {
    std::vector<uint32_t>& list = out[slot_of(node)];
    for (uint32_t n : storage.level0_neighbors(node)) list.push_back(slot_of(n));
  }
  return out;
}

// The histories that leave a store with segments before its first flush.
enum class History {
  // Chunks into an empty store, with deletions and replacements between them: one segment
  // whose nodes are the slots in order.
  kChunks,
  // Records deleted and replaced, then another store merged in: the index is built again from
  // the live records, so its nodes skip the dead slots.
  kMergedAfterDeletions,
};

struct Case {
  const char* name;
  bool quantized;
  History history;
  size_t records;
};

const Case kCases[] = {
    {"float32, chunks", false, History::kChunks, 1500},
    {"SQ8, chunks", true, History::kChunks, 1500},
    {"float32, merged after deletions", false, History::kMergedAfterDeletions, 1500},
    {"SQ8, merged after deletions", true, History::kMergedAfterDeletions, 1500},
    // Too few records to train the quantiser: the graph still holds their vectors.
    {"SQ8 untrained, merged after deletions", true, History::kMergedAfterDeletions, 220},
};

// Gives `s` the case's history over `vectors` (c.records of them, and as many again for
// replacements).
void make_history(VectorStore& s, const Case& c, const std::vector<Vec>& vectors) {
  const size_t records = c.records;
  const size_t half = records / 2;
  load(s, vectors, 0, half, 250);
  std::vector<std::string> gone;
  for (size_t i = 0; i < half; i += 7) gone.push_back("v" + std::to_string(i));
  ASSERT_EQ(s.delete_batch(gone).value(), gone.size());
  std::vector<Record> replaced;
  for (size_t i = 3; i < half; i += 11) {
    replaced.push_back(
        item("v" + std::to_string(i), vectors[records + i], json{{"g", int(i % 3)}}));
  }
  ASSERT_TRUE(s.set_batch(std::move(replaced)).has_value());
  if (c.history == History::kChunks) {
    load(s, vectors, half, records, 250);
    return;
  }
  VectorStore other = ok(options_of(c.quantized).build());
  load(other, vectors, half, records, records);
  ASSERT_EQ(s.merge_from(other).value(), records - half);
}

TEST(FlushGraphTest, SegmentsAreStoredAsTheirOwnGraphInSlotOrder) {
  const auto vectors = testing::clustered(3000, kDims, 24, 0.35f, 5, 6);
  const auto queries = testing::clustered(60, kDims, 24, 0.35f, 5, 7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kova::MemoryFileSystem fs;
    std::map<uint32_t, std::vector<uint32_t>> segment_links;
    Seen before;
    double live_recall = 0;
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, options_of(c.quantized), &fs));
      make_history(s, c, vectors);
      ASSERT_NE(s.segments(), nullptr);
      ASSERT_TRUE(s.segments()->frozen().empty());
      // The segment's nodes skip the dead slots when the index was built from the live records.
      EXPECT_EQ(s.segments()->len() < s.record_store().slot_count(),
                c.history == History::kMergedAfterDeletions);
      const hnsw::MutableSegment& segment = s.segments()->mutable_segment();
      segment_links =
          links_by_slot(segment.index(), [&](uint32_t node) { return segment.slot_of(node); });
      before = seen(s, queries[0]);
      live_recall = recall_at_10(s, queries);
      ASSERT_TRUE(s.flush().has_value());
      EXPECT_EQ(seen(s, queries[0]), before);
    }
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    ASSERT_NE(s.hnsw_index(), nullptr);
    const hnsw::HNSWIndex& graph = s.hnsw_index()->index();
    // A node per slot, node i holding slot i.
    ASSERT_EQ(graph.len(), s.record_store().slot_count());
    for (uint32_t node = 0; node < graph.len(); ++node) ASSERT_EQ(graph.storage().slot(node), node);
    // The segment's very links: the flush linked nothing again, and the slots the segment
    // lacked are all dead, so they stay out of every list.
    std::map<uint32_t, std::vector<uint32_t>> stored =
        links_by_slot(graph, [&](uint32_t node) { return graph.storage().slot(node); });
    for (const auto& [slot, list] : segment_links) EXPECT_EQ(stored[slot], list) << slot;
    for (const auto& [slot, list] : stored) {
      if (segment_links.count(slot) == 0) {
        EXPECT_TRUE(list.empty()) << slot;
        EXPECT_FALSE(s.record_store().is_live(slot)) << slot;
      }
    }
    EXPECT_EQ(seen(s, queries[0]), before);
    // Recall of the reopened store beside a store of the same live records built in one batch.
    VectorStore fresh = ok(options_of(c.quantized).build());
    std::vector<Record> all;
    for (const auto& [id, record] : contents(s)) all.push_back(item(id, record.first));
    ASSERT_TRUE(fresh.set_batch(std::move(all)).has_value());
    const double one_batch = recall_at_10(fresh, queries);
    EXPECT_GE(recall_at_10(s, queries), one_batch - 0.01);
    EXPECT_GE(recall_at_10(s, queries), live_recall - 0.01);
  }
}

// A store of several segments: its largest segment's graph is kept and the records of the
// others are linked into it. A failure in that flush before its checkpoint is durable (an
// exhausted heap while linking, a failed write or sync of the checkpoint) is reported; one
// after it (the log's cut, the data file's new map) is not, the checkpoint having succeeded.
// Either way the live store answers as before, and a crash after it loses no acknowledged
// write.
TEST(FlushGraphTest, AFailingFlushOfSegmentsLosesNoAcknowledgedWrite) {
  const auto vectors = testing::clustered(1000, kDims, 16, 0.4f, 21, 22);
  const Vec q = vectors[17];
  const MetadataFilter few = MetadataFilter::eq("r", 7);  // 20 records: answered exactly
  struct World {
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> store;
  };
  auto make = [&](World& w) {
    w.store.emplace(ok(VectorStore::open_with_options(kPath, options_of(false), &w.fs)));
    VectorStore& s = *w.store;
    VectorStoreTestPeer::set_segment_capacity(s, 300);
    ASSERT_TRUE(s.set("v0", vectors[0], json{{"g", 0}, {"r", 0}}).has_value());
    for (size_t first = 1; first < vectors.size(); first += 333) {
      std::vector<Record> chunk;
      for (size_t i = first; i < std::min(first + 333, vectors.size()); ++i) {
        chunk.push_back(
            item("v" + std::to_string(i), vectors[i], json{{"g", int(i % 3)}, {"r", int(i % 50)}}));
      }
      ASSERT_TRUE(s.set_batch(std::move(chunk)).has_value());
    }
    ASSERT_TRUE(s.delete_batch(std::vector<std::string>{"v7", "v507", "v900"}).has_value());
    ASSERT_NE(s.segments(), nullptr);
    ASSERT_GE(s.segments()->frozen().size() + 1, 2u);
  };
  struct Exact {
    std::map<std::string, std::pair<Vec, json>> records;
    uint64_t count = 0;
    std::vector<std::string> filtered;
    bool operator==(const Exact&) const = default;
  };
  auto exact = [&](const VectorStore& s) {
    return Exact{
        contents(s), s.count_matching(few),
        testutil::result_ids(
            s.search_with_options_readonly(q, 10, &few, std::nullopt, std::nullopt).value())};
  };
  // The calls of each kind one successful flush makes.
  uint64_t links = 0;
  std::map<kova::FsOp, uint64_t> calls;
  const kova::FsOp kinds[] = {kova::FsOp::kWrite, kova::FsOp::kSync, kova::FsOp::kMap};
  {
    World w;
    make(w);
    for (kova::FsOp op : kinds) calls[op] = w.fs.calls(op);
    FaultPoints::count();
    ASSERT_TRUE(w.store->flush().has_value());
    links = FaultPoints::hits();
    FaultPoints::disarm();
    for (kova::FsOp op : kinds) calls[op] = w.fs.calls(op) - calls[op];
  }
  ASSERT_GT(links, 100u);  // the smaller segments' records were linked
  for (kova::FsOp op : kinds) ASSERT_GT(calls[op], 0u) << static_cast<int>(op);
  struct Fault {
    std::string name;
    std::function<void(World&)> arm;
  };
  std::vector<Fault> faults;
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion}) {
    const std::string what = kind == FaultKind::kAssertion ? "assertion" : "allocation";
    // The last two points: the last link, and the new map's after the checkpoint.
    for (uint64_t k : {uint64_t{0}, links / 3, links - 2, links - 1}) {
      faults.push_back({what + " at link " + std::to_string(k),
                        [k, kind](World&) { FaultPoints::fail_after(k, kind); }});
    }
  }
  // The first, second, middle and last call of each kind: the checkpoint's steps before the
  // vectors, among them, and its end.
  for (kova::FsOp op : kinds) {
    std::set<uint64_t> picked;
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, calls[op] / 2, calls[op] - 1}) {
      if (k < calls[op]) picked.insert(k);
    }
    for (uint64_t k : picked) {
      faults.push_back({"file call " + std::to_string(static_cast<int>(op)) + " #" +
                            std::to_string(k) + " of " + std::to_string(calls[op]),
                        [op, k](World& w) { w.fs.fail_after(op, k); }});
    }
  }
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    World w;
    make(w);
    const Exact before = exact(*w.store);
    f.arm(w);
    bool failed = false;
    try {
      failed = !w.store->flush().has_value();
    } catch (const std::bad_alloc&) {
      failed = true;
    } catch (const AssertionFailure&) {
      failed = true;
    }
    FaultPoints::disarm();
    w.fs.clear_failures();
    // Only a durable checkpoint has cut the log (down to its marker, or empty).
    const bool cut =
        w.fs.contents(kova::database_paths(kPath).log)->size() <= kova::kWalHeaderBytes;
    // An injected assertion stops the flush wherever it stands.
    EXPECT_TRUE(failed || cut);
    if (f.name.find("assertion") == std::string::npos) {
      EXPECT_FALSE(failed && cut);
    }
    EXPECT_EQ(exact(*w.store), before);
    EXPECT_GE(recall_at_10(*w.store, {vectors[3], vectors[400], vectors[800]}), 0.9);
    testutil::kill_process(w.fs, w.store);
    w.store.emplace(ok(VectorStore::open(kPath, &w.fs)));
    EXPECT_EQ(exact(*w.store), before);
    EXPECT_GE(recall_at_10(*w.store, {vectors[3], vectors[400], vectors[800]}), 0.9);
    // And the next flush stores a graph with a node per slot.
    ASSERT_TRUE(w.store->flush().has_value());
    ASSERT_NE(w.store->hnsw_index(), nullptr);
    EXPECT_EQ(w.store->hnsw_index()->len(), w.store->record_store().slot_count());
  }
}

}  // namespace
}  // namespace kovadb::store
