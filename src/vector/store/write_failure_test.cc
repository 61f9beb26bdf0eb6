// Writes that fail half-way change nothing: a log append or sync that fails, or an exhausted
// heap while a write links its vectors, stores its records or indexes their metadata, leaves
// the store as it was before the call, live and after reopening, and ready for the next write.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::contents;
using testutil::item;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;

constexpr uint64_t kDims = 8;

Vec vec(uint64_t seed) { return testing::random_vectors(1, kDims, seed)[0]; }

// What a user can see of a store: its records, vector search hits, the hits of a search that
// the metadata index filters and the counts of filters, text search hits.
struct Seen {
  std::map<std::string, std::pair<Vec, json>> records;
  std::vector<std::vector<std::pair<std::string, float>>> hits;
  std::vector<std::string> filtered;
  std::vector<uint64_t> counts;
  std::vector<std::vector<std::string>> text_hits;
  bool operator==(const Seen&) const = default;
};

Seen seen(VectorStore& s) {
  Seen out{contents(s), {}, {}, {}, {}};
  const MetadataFilter some = MetadataFilter::gte("n", 5);
  const SearchResults filtered =
      s.search_with_options_readonly(vec(999), 100, &some, std::nullopt, std::nullopt).value();
  for (const SearchResult& r : filtered) out.filtered.push_back(r.id);
  std::sort(out.filtered.begin(), out.filtered.end());
  out.counts = {s.count_matching(some), s.count_matching(MetadataFilter::eq("k", "x")),
                s.count_matching(MetadataFilter::eq("made", "here"))};
  for (uint64_t q = 0; q < 6; ++q) {
    std::vector<std::pair<std::string, float>> hits;
    const SearchResults found =
        s.search_with_options_readonly(vec(1000 + q), 10, nullptr, std::nullopt, std::nullopt)
            .value();
    for (const SearchResult& r : found) hits.emplace_back(r.id, r.distance);
    out.hits.push_back(std::move(hits));
  }
  if (s.has_text_index()) {
    s.commit_text_index_for_search();
    for (const char* query : {"common", "alpha", "fresh", "words"}) {
      std::vector<std::string> ids;
      const std::vector<HybridHit> found = s.search_text(query, 50).value();
      for (const HybridHit& h : found) ids.push_back(h.id);
      std::sort(ids.begin(), ids.end());
      out.text_hits.push_back(std::move(ids));
    }
  }
  return out;
}

// What a reader let in between the records or pieces of a batch sees (const calls only): the
// records, a search filtered by the metadata index, and the count of the batch's new records.
struct Glimpse {
  std::map<std::string, std::pair<Vec, json>> records;
  std::vector<std::string> filtered;
  uint64_t made_here;
  bool operator==(const Glimpse&) const = default;
};

Glimpse glimpse(const VectorStore& s) {
  Glimpse out{contents(s), {}, s.count_matching(MetadataFilter::eq("made", "here"))};
  const MetadataFilter some = MetadataFilter::gte("n", 5);
  const SearchResults filtered =
      s.search_with_options_readonly(vec(999), 100, &some, std::nullopt, std::nullopt).value();
  for (const SearchResult& r : filtered) out.filtered.push_back(r.id);
  std::sort(out.filtered.begin(), out.filtered.end());
  return out;
}

struct StoreKind {
  const char* name;
  bool quantized;
  bool text;
  bool single_graph;  // the store searches one graph read back from its data file
};

// A persistent store whose data file and log live in an injected file system (the text
// index, when there is one, on disk beside it), holding `base` records: "r0", "r1", ... of
// which the first ten carry a text, and "a" with metadata.
struct World {
  testing::TempDir dir;
  kova::MemoryFileSystem fs;
  const std::string path = dir.file("db").string();
  std::optional<VectorStore> store;

  void open(const StoreKind& kind, size_t base) {
    VectorStoreOptions o;
    o.dimensions = kDims;
    o.quantization = kind.quantized;
    if (kind.text) o.text_search = 20;
    store.emplace(ok(VectorStore::open_with_options(path, o, &fs)));
    std::vector<Record> items;
    std::vector<std::optional<std::string>> texts;
    items.push_back(item("a", vec(1), json{{"k", "x"}, {"n", 1}}));
    texts.emplace_back(kind.text ? std::optional<std::string>("alpha common") : std::nullopt);
    for (size_t i = 0; i < base; ++i) {
      const std::string id = "r" + std::to_string(i);
      items.push_back(item(id, vec(10 + i), json{{"n", static_cast<int>(i % 7)}}));
      texts.emplace_back(kind.text && i < 10 ? std::optional<std::string>("common " + id)
                                             : std::nullopt);
    }
    ASSERT_TRUE(store->set_batch_with_texts(std::move(items), kind.text ? texts : decltype(texts){})
                    .has_value());
    if (kind.single_graph) {
      ASSERT_TRUE(store->flush().has_value());
      reopen();
      ASSERT_NE(store->hnsw_index(), nullptr);
    }
    // One write after the last checkpoint, so that the log holds entries of earlier calls.
    ASSERT_TRUE(store->set("r0", vec(5), json{{"n", 5}}).has_value());
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(path, &fs)));
  }
};

// Lets a reader in, as a caller of a batch may between its records and pieces.
using Reader = std::function<void()>;

// A write of the table below, with what it does; a batch lets `reader` in where it may.
struct Write {
  const char* name;
  std::function<Result<void, CoreError>(VectorStore&, const Reader& reader)> call;
  bool needs_text = false;
};

template <typename R>
Result<void, CoreError> done(R r) {
  if (!r.has_value()) return unexpected(std::move(r).error());
  return {};
}

std::vector<Record> new_records(size_t n, uint64_t seed, std::optional<std::string> replaced = {}) {
  std::vector<Record> items;
  if (replaced) items.push_back(item(*replaced, vec(seed), json{{"n", 9}, {"fresh", true}}));
  for (size_t i = 0; i < n; ++i) {
    items.push_back(item("new" + std::to_string(i), vec(seed + 1 + i),
                         json{{"n", static_cast<int>(i)}, {"made", "here"}}));
  }
  return items;
}

Result<void, CoreError> batch_of(VectorStore& s, std::vector<Record> items, const Reader& reader) {
  return done(s.set_batch_with_texts(std::move(items), {}, reader));
}

std::vector<Write> writes() {
  return {
      {"single set replacing a record",
       [](VectorStore& s, const Reader&) {
         return done(s.set("a", vec(77), json{{"n", 7}, {"new_field", 1}}));
       }},
      {"single set of a new id",
       [](VectorStore& s, const Reader&) { return done(s.set("z", vec(78), json{{"z", "y"}})); }},
      {"text write replacing a record",
       [](VectorStore& s, const Reader&) {
         return done(s.set_with_text("a", vec(79), "fresh words", json{{"text", "fresh words"}}));
       },
       true},
      {"batch", [](VectorStore& s,
                   const Reader& reader) { return batch_of(s, new_records(5, 300, "a"), reader); }},
      {"chunked batch",
       [](VectorStore& s, const Reader& reader) {
         return batch_of(s, new_records(1200, 400, "r3"), reader);
       }},
      {"item list with texts",
       [](VectorStore& s, const Reader& reader) {
         std::vector<Record> items = new_records(20, 500, "r1");
         std::vector<std::optional<std::string>> texts(items.size());
         for (size_t i = 0; i < items.size(); i += 2) texts[i] = "fresh words " + items[i].id;
         return done(s.set_batch_with_texts(std::move(items), texts, reader));
       },
       true},
  };
}

// Nodes of the store's vector index (segments or the single graph), deleted ones included.
size_t index_nodes(const VectorStore& s) {
  if (s.segments() != nullptr) return s.segments()->len();
  return s.hnsw_index() != nullptr ? s.hnsw_index()->len() : 0;
}

// Who fails a write: the log (an append or the sync: no reader let in meanwhile may see any of
// the write) or a later step (readers may have seen part of a batch that is then taken back).
enum class Failing { kLog, kLater };

// Runs `write` against a fresh store of `kind` with `arm` making it fail; false when the fault
// was not reached (the write succeeded). Every failure leaves the store as it was, live and
// after a reopen, and the store takes the next write and a flush.
bool fails_and_changes_nothing(const StoreKind& kind, const Write& write,
                               const std::function<void(World&)>& arm, size_t base = 40,
                               Failing failing = Failing::kLater) {
  World w;
  w.open(kind, base);
  if (::testing::Test::HasFatalFailure()) return false;
  const Seen before = seen(*w.store);
  const Glimpse glimpsed_before = glimpse(*w.store);
  const uint64_t log_size = w.store->mutable_storage()->wal().logical_size();
  const size_t nodes = index_nodes(*w.store);
  std::vector<Glimpse> glimpses;
  bool failed = false;
  arm(w);
  try {
    failed = !write.call(*w.store, [&] { glimpses.push_back(glimpse(*w.store)); }).has_value();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  FaultPoints::disarm();
  w.fs.clear_failures();
  if (!failed) return false;
  if (failing == Failing::kLog) {
    for (size_t i = 0; i < glimpses.size(); ++i) {
      EXPECT_TRUE(glimpses[i] == glimpsed_before) << "reader " << i << " of " << glimpses.size();
    }
  }
  EXPECT_EQ(w.store->mutable_storage()->wal().logical_size(), log_size);
  EXPECT_EQ(index_nodes(*w.store), nodes);
  EXPECT_TRUE(seen(*w.store) == before) << "live";
  w.reopen();
  EXPECT_TRUE(seen(*w.store) == before) << "after reopening";
  EXPECT_TRUE(w.store->set("after", vec(999), json{{"n", 1}}).has_value());
  EXPECT_TRUE(w.store->flush().has_value());
  return true;
}

const StoreKind kPlain{"segments", false, false, false};
const StoreKind kText{"segments with texts", false, true, false};

// The log refuses the k-th write of the call, or its sync (a batch's).
TEST(WriteFailureTest, AFailedLogWriteChangesNothing) {
  for (const Write& write : writes()) {
    const StoreKind& kind = write.needs_text ? kText : kPlain;
    SCOPED_TRACE(write.name);
    for (const uint64_t k : {0, 2}) {
      SCOPED_TRACE("write " + std::to_string(k));
      const bool failed = fails_and_changes_nothing(
          kind, write, [k](World& w) { w.fs.fail_after(kova::FsOp::kWrite, k); }, 40,
          Failing::kLog);
      if (k == 0) {
        EXPECT_TRUE(failed);
      }
    }
    SCOPED_TRACE("sync");
    (void)fails_and_changes_nothing(
        kind, write, [](World& w) { w.fs.fail_after(kova::FsOp::kSync, 0); }, 40, Failing::kLog);
  }
}

// The parallel extension of a batch fails after some of its nodes are linked: into segments or
// into the single graph, in full precision or SQ8.
TEST(WriteFailureTest, AFailedExtensionChangesNothing) {
  const StoreKind kinds[] = {{"segments", false, false, false},
                             {"segments, SQ8", true, false, false},
                             {"single graph", false, false, true},
                             {"single graph, SQ8", true, false, true}};
  constexpr size_t kNew = 1500;
  const Write batch{"new records", [](VectorStore& s, const Reader& reader) {
                      return batch_of(s, new_records(kNew, 700), reader);
                    }};
  for (const StoreKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Two points per record as it is stored and indexed, then one per node linked.
    EXPECT_TRUE(fails_and_changes_nothing(
        kind, batch, [](World&) { FaultPoints::fail_after(2 * kNew + 300); }, 600));
  }
}

// A batch large enough to be linked in parallel hands its texts to the text writer, and syncs
// its log entries, while its records are stored and linked. When a step there fails (storing a
// replacement, linking, the node block's mapping, the sync), none of the texts it handed reaches
// a commit, neither the next one nor one after a later write, and the documents of the records
// it replaces (one with a text, one without) stay, live and after reopening.
TEST(WriteFailureTest, AFailedExtensionWithTextsLeavesTheTextsAsTheyWere) {
  constexpr size_t kNew = 1500;
  const Write batch{"new records with texts", [](VectorStore& s, const Reader& reader) {
                      std::vector<Record> items = new_records(kNew, 700, "r1");
                      items.push_back(item("r2", vec(6), json{{"n", 2}}));
                      std::vector<std::optional<std::string>> texts(items.size());
                      for (size_t i = 0; i + 1 < items.size(); ++i) {
                        texts[i] = "fresh words " + items[i].id;
                      }
                      // An exhausted heap or a broken invariant fails the call as an error
                      // would.
                      try {
                        return done(s.set_batch_with_texts(std::move(items), texts, reader));
                      } catch (const std::bad_alloc&) {
                      } catch (const AssertionFailure&) {
                      }
                      return Result<void, CoreError>(unexpected(CoreError("thrown")));
                    }};
  struct Case {
    const char* name;
    std::function<void(World&)> fail;
    Failing failing = Failing::kLater;
  };
  const auto point = [](FaultKind kind, uint64_t skip) {
    return [kind, skip](World&) { FaultPoints::fail_after(skip, kind); };
  };
  // The two replacements pass three points each, the new records two each, then one per node
  // linked. The log's sync runs beside them.
  const Case cases[] = {
      {"storing a replacement", point(FaultKind::kAllocation, 3)},
      {"linking", point(FaultKind::kAllocation, 2 * kNew + 300)},
      {"linking, assertion", point(FaultKind::kAssertion, 2 * kNew + 300)},
      {"mapping", point(FaultKind::kMapping, 0)},
      {"the log's sync", [](World& w) { w.fs.fail_after(kova::FsOp::kSync, 0); }, Failing::kLog}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_and_changes_nothing(kText, batch, c.fail, 600, c.failing));
    // A later write with a text, committed by a flush.
    World w;
    ASSERT_NO_FATAL_FAILURE(w.open(kText, 600));
    const std::vector<std::vector<std::string>> texts_before = seen(*w.store).text_hits;
    c.fail(w);
    EXPECT_FALSE(batch.call(*w.store, [] {}).has_value());
    FaultPoints::disarm();
    w.fs.clear_failures();
    ASSERT_TRUE(
        w.store->set_with_text("later", vec(7), "later note", json{{"text", "later note"}}));
    ASSERT_TRUE(w.store->flush().has_value());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "live" : "after reopening");
      EXPECT_EQ(seen(*w.store).text_hits, texts_before);
      EXPECT_EQ(w.store->search_text("note", 10).value().size(), 1u);
      w.reopen();
    }
  }
}

// A batch of more new records than one piece links, replacing a record too: a reader let in
// between its records or pieces sees none of the batch while its log's sync may still fail, and
// when the sync fails the batch is refused having changed nothing. Once the sync has succeeded,
// readers get in after each piece and see the pieces linked so far.
TEST(WriteFailureTest, AReaderLetInBetweenPiecesSeesOnlyASyncedBatch) {
  constexpr size_t kNew = VectorIndex::kParallelPieceRecords + 500;  // two pieces
  const Write batch{"two pieces", [](VectorStore& s, const Reader& reader) {
                      return batch_of(s, new_records(kNew, 900, "r3"), reader);
                    }};
  {
    SCOPED_TRACE("the sync failing");
    EXPECT_TRUE(fails_and_changes_nothing(
        kPlain, batch, [](World& w) { w.fs.fail_after(kova::FsOp::kSync, 0); }, 40, Failing::kLog));
  }
  SCOPED_TRACE("the sync succeeding");
  World w;
  ASSERT_NO_FATAL_FAILURE(w.open(kPlain, 40));
  const size_t before = w.store->len();
  const std::string last = "new" + std::to_string(kNew - 1);
  struct Sight {
    size_t len;
    uint64_t made_here;
    bool last_found;
  };
  std::vector<Sight> readers;
  ASSERT_TRUE(batch
                  .call(*w.store,
                        [&] {
                          readers.push_back(
                              {w.store->len(),
                               w.store->count_matching(MetadataFilter::eq("made", "here")),
                               w.store->get(last).has_value()});
                        })
                  .has_value());
  // After the replacement (when the sync had ended by then), then after each piece.
  ASSERT_GE(readers.size(), 2u);
  const Sight& first_piece = readers[readers.size() - 2];
  const Sight& second_piece = readers.back();
  EXPECT_EQ(first_piece.len, before + (kNew + 1) / 2);
  EXPECT_EQ(first_piece.made_here, (kNew + 1) / 2);
  EXPECT_FALSE(first_piece.last_found);
  EXPECT_EQ(second_piece.len, before + kNew);
  EXPECT_EQ(second_piece.made_here, kNew);
  EXPECT_TRUE(second_piece.last_found);
  w.reopen();
  EXPECT_EQ(w.store->len(), before + kNew);
  EXPECT_TRUE(w.store->get(last).has_value());
}

// Every allocation-heavy step and every log write of a chunked batch, an item list with texts
// and a text write, failed in turn: each failure leaves the store as it was.
TEST(SlowWriteFaultLoop, EveryFailingStepLeavesTheStoreAsItWas) {
  for (const Write& write : writes()) {
    const StoreKind& kind = write.needs_text ? kText : kPlain;
    SCOPED_TRACE(write.name);
    // How many points and log writes the call passes when nothing fails.
    uint64_t points = 0;
    uint64_t log_writes = 0;
    {
      World w;
      ASSERT_NO_FATAL_FAILURE(w.open(kind, 40));
      const uint64_t writes_before = w.fs.calls(kova::FsOp::kWrite);
      FaultPoints::count();
      ASSERT_TRUE(write.call(*w.store, [] {}).has_value());
      points = FaultPoints::hits();
      FaultPoints::disarm();
      log_writes = w.fs.calls(kova::FsOp::kWrite) - writes_before;
    }
    // Every point of a short call; some 60 spread over a long one, its first and last included.
    std::vector<uint64_t> failing;
    for (uint64_t k = 0; k < points; k += std::max<uint64_t>(1, points / 60)) failing.push_back(k);
    if (points > 0 && failing.back() != points - 1) failing.push_back(points - 1);
    for (const uint64_t k : failing) {
      SCOPED_TRACE("point " + std::to_string(k) + " of " + std::to_string(points));
      EXPECT_TRUE(
          fails_and_changes_nothing(kind, write, [k](World&) { FaultPoints::fail_after(k); }));
    }
    for (uint64_t k = 0; k < log_writes; ++k) {
      SCOPED_TRACE("log write " + std::to_string(k) + " of " + std::to_string(log_writes));
      EXPECT_TRUE(fails_and_changes_nothing(
          kind, write, [k](World& w) { w.fs.fail_after(kova::FsOp::kWrite, k); }));
    }
  }
}

}  // namespace
}  // namespace kovadb::store
