// What runs after a write or a deletion is kept (the segment merge that waited for the write to
// end, the rebuild of an index that holds too many dead nodes, the queueing of texts) never
// undoes the call nor makes it report a failure: whatever goes wrong there (an exhausted heap or
// address space, a broken invariant, a text writer that lost its threads) is dropped and made up
// later, and a call that fails before it is kept changes nothing.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/text/text_index.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_index.h"
#include "src/vector/store/vector_store.h"
#include "text_engine/testing/fault_directory.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::contents;
using testutil::dims_options;
using testutil::faulty;
using testutil::item;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;

constexpr uint64_t kDims = 8;
const std::string kPath = "/db";

Vec vec(uint64_t seed) { return testing::random_vectors(1, kDims, seed)[0]; }

// What a reader sees of a store, asked in ways whose answers do not depend on the shape of its
// vector index: the records, a search filtered on "g" (planned from the metadata index), the
// counts of two filters, and sampled records found by their own vectors.
struct View {
  std::map<std::string, std::pair<Vec, json>> records;
  std::vector<std::string> filtered;
  std::vector<uint64_t> counts;
  std::vector<std::string> found_by_own_vector;
  bool operator==(const View&) const = default;
};

View view(const VectorStore& s, int64_t filtered_from) {
  View v{contents(s), {}, {}, {}};
  const MetadataFilter g = MetadataFilter::gte("g", static_cast<double>(filtered_from));
  const MetadataFilter k = MetadataFilter::eq("k", "x");
  const SearchResults hits =
      s.search_with_options_readonly(vec(3), 200, &g, std::nullopt, std::nullopt).value();
  for (const SearchResult& r : hits) v.filtered.push_back(r.id);
  std::sort(v.filtered.begin(), v.filtered.end());
  v.counts = {s.count_matching(g), s.count_matching(k)};
  size_t i = 0;
  for (const auto& [id, record] : v.records) {
    if (i++ % 97 != 0) continue;
    const SearchResults own =
        s.search_with_options_readonly(record.first, 1, nullptr, std::nullopt, std::nullopt)
            .value();
    v.found_by_own_vector.push_back(own.empty() ? "" : own.front().id);
  }
  return v;
}

// Runs `call` with the failure armed; whether it returned success. A thrown failure (an
// exhausted heap, a broken invariant) counts as a failure.
bool succeeds(const std::function<bool()>& call) {
  bool passed = false;
  try {
    passed = call();
  } catch (const std::bad_alloc&) {
  } catch (const AssertionFailure&) {
  }
  FaultPoints::disarm();
  return passed;
}

const char* kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kAllocation:
      return "allocation";
    case FaultKind::kAssertion:
      return "assertion";
    case FaultKind::kMapping:
      return "mapping";
  }
  return "";
}

// ---- the segment merge that waits for a write ----

constexpr uint64_t kCapacity = 600;  // two full segments hold enough nodes to be merged

// A persistent store (its data file and log in memory) of segments of kCapacity nodes: one
// frozen and a full mutable one, so that the next single write freezes the mutable segment and
// the merge of the two frozen ones waits for the write to be kept. Records carry "g" (their
// number; -1 for "a", which also has "k": "x").
struct SegmentWorld {
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> store;

  void open() {
    store.emplace(ok(VectorStore::open_with_options(kPath, dims_options(kDims), &fs)));
    VectorStoreTestPeer::set_segment_capacity(*store, kCapacity);
    ASSERT_TRUE(store->set("a", vec(1), json{{"k", "x"}, {"g", -1}}).has_value());
    fill(1);
    ASSERT_TRUE(store->set("b", vec(2), json{{"g", -2}}).has_value());
    fill(kCapacity);
    const hnsw::SegmentManager* segments = store->segments();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->frozen().size(), 1u);
    ASSERT_EQ(segments->mutable_segment().len(), kCapacity);
  }
  // Records "r{first}" .. up to a full mutable segment, one by one into it.
  void fill(size_t first) {
    std::vector<Record> items;
    for (size_t i = first; i < first + kCapacity - 1; ++i) {
      items.push_back(item("r" + std::to_string(i), vec(10 + i), json{{"g", int(i)}}));
    }
    ASSERT_TRUE(store->set_batch(std::move(items)).has_value());
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(kPath, &fs)));
  }
  View seen() const { return view(*store, 2 * kCapacity - 40); }
};

// The write of the cases below: it freezes the full segment, and replaces "a".
bool freezing_write(VectorStore& s) {
  return s.set("a", vec(5000), json{{"k", "x"}, {"g", int(2 * kCapacity)}}).has_value();
}

// The write fails (or its deferred merge does) at point `k` of `kind`: a write that returned is
// in place with or without the merge, live and after a reopen; one that failed changed nothing.
// Returns whether the write returned.
bool freeze_with_failing_point(FaultKind kind, uint64_t k, const View& before, const View& after) {
  SegmentWorld w;
  w.open();
  if (::testing::Test::HasFatalFailure()) return false;
  FaultPoints::fail_after(k, kind);
  const bool returned = succeeds([&] { return freezing_write(*w.store); });
  const View& expected = returned ? after : before;
  EXPECT_TRUE(w.seen() == expected) << "live";
  // Merged, or left for a later freeze; never the segment the write froze lost.
  const hnsw::SegmentManager* segments = w.store->segments();
  EXPECT_NE(segments, nullptr);
  if (segments != nullptr) {
    EXPECT_EQ(segments->len(), returned ? 2 * kCapacity + 1 : 2 * kCapacity);
  }
  w.reopen();
  EXPECT_TRUE(w.seen() == expected) << "after reopening";
  EXPECT_TRUE(w.store->set("later", vec(6000), json{{"g", 1}}).has_value());
  EXPECT_TRUE(w.store->flush().has_value());
  return returned;
}

struct Reference {
  uint64_t points;
  View before, after;
};

// The points of `kind` the write passes when nothing fails, and what it is seen to do.
Reference freezing_reference(FaultKind kind) {
  SegmentWorld w;
  w.open();
  Reference r{0, w.seen(), {}};
  FaultPoints::count(kind);
  EXPECT_TRUE(freezing_write(*w.store));
  r.points = FaultPoints::hits();
  FaultPoints::disarm();
  EXPECT_EQ(w.store->segments()->frozen().size(), 1u) << "the merge ran";
  r.after = w.seen();
  return r;
}

// The merge is the write's last step: failing its last point of any kind leaves the write in
// place and the frozen segments unmerged, and the next freeze merges them.
TEST(KeptWriteTest, AFailedDeferredMergeLeavesTheWriteInPlace) {
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion, FaultKind::kMapping}) {
    SCOPED_TRACE(kind_name(kind));
    const Reference r = freezing_reference(kind);
    ASSERT_GT(r.points, 0u);
    SegmentWorld w;
    w.open();
    FaultPoints::fail_after(r.points - 1, kind);
    const bool returned = succeeds([&] { return freezing_write(*w.store); });
    ASSERT_TRUE(returned);
    EXPECT_EQ(w.store->segments()->frozen().size(), 2u);
    EXPECT_TRUE(w.seen() == r.after);
    // A later freeze merges what the failed merge left.
    std::vector<Record> items;
    for (size_t i = 0; i < kCapacity; ++i) {
      items.push_back(item("s" + std::to_string(i), vec(7000 + i), json{{"g", -3}}));
    }
    ASSERT_TRUE(w.store->set_batch(std::move(items)).has_value());
    ASSERT_TRUE(w.store->set("t", vec(8000), json{{"g", -4}}).has_value());
    EXPECT_EQ(w.store->segments()->frozen().size(), 1u);
    EXPECT_EQ(w.store->len(), 3 * kCapacity + 1);
    w.reopen();
    EXPECT_EQ(w.store->len(), 3 * kCapacity + 1);
  }
  // The log refusing the write: nothing changes, nothing is frozen.
  SegmentWorld w;
  w.open();
  const View before = w.seen();
  w.fs.fail_after(kova::FsOp::kWrite, 0);
  EXPECT_FALSE(freezing_write(*w.store));
  w.fs.clear_failures();
  EXPECT_TRUE(w.seen() == before);
  EXPECT_EQ(w.store->segments()->frozen().size(), 1u);
}

// ---- the rebuild of an index whose nodes are mostly dead ----

constexpr size_t kRecords = 2000;

// A persistent store of kRecords records "v{i}" with "g": i; with `graph`, reopened so that it
// searches the single graph read back from its data file, else in segments.
struct DeadNodeWorld {
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> store;

  void open(bool graph) {
    store.emplace(ok(VectorStore::open_with_options(kPath, dims_options(kDims), &fs)));
    std::vector<Record> items;
    for (size_t i = 0; i < kRecords; ++i) {
      items.push_back(item("v" + std::to_string(i), vec(20 + i),
                           i == 1501 ? json{{"g", int(i)}, {"k", "x"}} : json{{"g", int(i)}}));
    }
    ASSERT_TRUE(store->set_batch(std::move(items)).has_value());
    if (graph) {
      ASSERT_TRUE(store->flush().has_value());
      reopen();
      ASSERT_NE(store->hnsw_index(), nullptr);
    }
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(kPath, &fs)));
  }
  View seen() const { return view(*store, int64_t{kRecords} - 60); }
};

// Deletes half of the records, which makes the index rebuild without them.
Result<uint64_t, CoreError> rebuilding_delete(VectorStore& s) {
  std::vector<std::string> gone;
  for (size_t i = 0; i < kRecords; i += 2) gone.push_back("v" + std::to_string(i));
  return s.delete_batch(gone);
}

// The rebuild fails at point `k` of `kind`: the deletion is applied and durable, and either the
// old index answers and the next deletion rebuilds, or the failure was one the rebuild does
// without (the renumbering of the new graph's nodes) and the new index holds the live records.
void delete_with_failing_point(bool graph, FaultKind kind, uint64_t k, const View& after) {
  DeadNodeWorld w;
  w.open(graph);
  if (::testing::Test::HasFatalFailure()) return;
  const VectorIndex* old_index = w.store->vector_index();
  FaultPoints::fail_after(k, kind);
  std::optional<uint64_t> deleted;
  const bool returned = succeeds([&] {
    auto r = rebuilding_delete(*w.store);
    if (r.has_value()) deleted = *r;
    return r.has_value();
  });
  ASSERT_TRUE(returned);
  EXPECT_EQ(deleted, kRecords / 2);
  EXPECT_TRUE(w.seen() == after) << "live";
  const bool rebuilt = w.store->vector_index() != old_index;
  EXPECT_EQ(w.store->vector_index()->linked_count(), rebuilt ? kRecords / 2 : kRecords);
  ASSERT_EQ(w.store->delete_batch(std::vector<std::string>{"v1"}).value(), 1u);
  EXPECT_EQ(w.store->vector_index()->linked_count(), rebuilt ? kRecords / 2 : kRecords / 2 - 1);
  w.reopen();
  EXPECT_EQ(w.store->len(), kRecords / 2 - 1);
  EXPECT_FALSE(w.store->contains("v0"));
}

struct DeleteReference {
  uint64_t points;
  View after;
};

DeleteReference delete_reference(bool graph, FaultKind kind) {
  DeadNodeWorld w;
  w.open(graph);
  FaultPoints::count(kind);
  EXPECT_EQ(rebuilding_delete(*w.store).value(), kRecords / 2);
  const uint64_t points = FaultPoints::hits();
  FaultPoints::disarm();
  EXPECT_EQ(w.store->vector_index()->linked_count(), kRecords / 2) << "the rebuild ran";
  return {points, w.seen()};
}

// A rebuild that fails in any way (its first, a middle and its last point of each kind) is
// dropped: the deletion it followed stands.
TEST(KeptWriteTest, AFailedRebuildLeavesTheDeletionInPlace) {
  for (const bool graph : {false, true}) {
    for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion, FaultKind::kMapping}) {
      SCOPED_TRACE(fmt::format("{}, {}", graph ? "single graph" : "segments", kind_name(kind)));
      const DeleteReference r = delete_reference(graph, kind);
      ASSERT_GT(r.points, 0u);
      for (const uint64_t k : std::set<uint64_t>{0, r.points / 2, r.points - 1}) {
        SCOPED_TRACE(fmt::format("point {} of {}", k, r.points));
        delete_with_failing_point(graph, kind, k, r.after);
      }
    }
  }
}

// Every one of `points` points when they are few; some 60 spread over them, the first and the
// last included, otherwise.
std::vector<uint64_t> spread(uint64_t points) {
  std::vector<uint64_t> out;
  for (uint64_t k = 0; k < points; k += std::max<uint64_t>(1, points / 60)) out.push_back(k);
  if (points > 0 && out.back() != points - 1) out.push_back(points - 1);
  return out;
}

// The points of each kind that a rebuilding deletion and a freezing write with a merge waiting
// pass (every one of a short call, some 60 spread over a long one), failed in turn: each call
// returns with its change in place, or fails having changed nothing, live and after reopening.
TEST(SlowKeptWriteFaultLoop, EveryFailingPointLeavesTheStoreBeforeOrAfterTheCall) {
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion, FaultKind::kMapping}) {
    SCOPED_TRACE(kind_name(kind));
    const Reference r = freezing_reference(kind);
    size_t returned = 0;
    for (const uint64_t k : spread(r.points)) {
      SCOPED_TRACE(fmt::format("write, point {} of {}", k, r.points));
      returned += freeze_with_failing_point(kind, k, r.before, r.after) ? 1 : 0;
    }
    EXPECT_GT(returned, 0u);
    for (const bool graph : {false, true}) {
      const DeleteReference d = delete_reference(graph, kind);
      for (const uint64_t k : spread(d.points)) {
        SCOPED_TRACE(
            fmt::format("{} deletion, point {} of {}", graph ? "graph" : "segments", k, d.points));
        delete_with_failing_point(graph, kind, k, d.after);
      }
    }
  }
}

// ---- texts queued by a kept write ----

using brennox::testing::Faults;

std::string token(const std::string& id) { return "tok" + id; }
std::string text_for(const std::string& id) { return "shared " + token(id); }

std::vector<std::string> text_hits(const VectorStore& s, const std::string& query) {
  const std::vector<HybridHit> hits = s.search_text(query, 1000).value();
  std::vector<std::string> ids;
  for (const HybridHit& h : hits) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void expect_found_once(const VectorStore& s, const std::set<std::string>& live) {
  for (const std::string& id : live) {
    EXPECT_EQ(text_hits(s, token(id)), std::vector<std::string>{id}) << id;
    EXPECT_TRUE(s.contains(id)) << id;
  }
  EXPECT_EQ(text_hits(s, "shared"), std::vector<std::string>(live.begin(), live.end()));
}

// A store with texts r0, r1 committed, whose text writer then loses its threads: the indexing
// thread that takes r2's text fails to open its segment's first file.
struct KilledWriterStore {
  explicit KilledWriterStore(bool disk) : on_disk(disk) {
    store.emplace(on_disk ? ok(VectorStore::open_with_options(path, dims_options(3)))
                          : testutil::build(dims_options(3)));
    VectorStoreTestPeer::set_text_directory(*store, faulty(faults));
    EXPECT_TRUE(store->enable_text_search_with_config(std::nullopt).has_value());
    for (const char* id : {"r0", "r1"}) EXPECT_TRUE(write(id).has_value());
    EXPECT_TRUE(commit().has_value());
    faults->fail_open_write_at(faults->open_writes);
    EXPECT_TRUE(write("r2").has_value());
    // The thread fails on its own time: wait for it (the outcome does not depend on how long).
    const text::TextIndex& index = *store->text_index();
    for (int i = 0; i < 20000 && !index.writer_failed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(index.writer_failed());
    faults->fail_open_write_at(-1);
  }
  Result<uint32_t, CoreError> write(const std::string& id, float x = 0) {
    const std::string text = text_for(id);
    return store->set_with_text(id, {x, 1, 0}, text, json{{"text", text}});
  }
  Result<void, CoreError> commit() { return on_disk ? store->flush() : store->commit_text_index(); }
  void reopen() {
    if (!on_disk) return;
    store.reset();
    store.emplace(ok(VectorStore::open(path)));
  }

  bool on_disk;
  testing::TempDir dir;
  const std::string path = dir.file("db").string();
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::optional<VectorStore> store;
};

// A write with texts of each kind, and the ids it writes beside those of KilledWriterStore.
struct TextCall {
  const char* name;
  std::function<bool(VectorStore&)> run;
  std::set<std::string> written;
};

std::vector<TextCall> text_calls() {
  return {
      {"set_with_text",
       [](VectorStore& s) {
         return s.set_with_text("n0", {1, 1, 0}, text_for("n0"), json{{"text", text_for("n0")}})
             .has_value();
       },
       {"n0"}},
      {"item list with texts",
       [](VectorStore& s) {
         std::vector<Record> items;
         std::vector<std::optional<std::string>> texts;
         for (const char* id : {"n0", "n1", "r1"}) {
           items.push_back(item(id, {2, 1, 0}, json{{"text", text_for(id)}}));
           texts.emplace_back(text_for(id));
         }
         return s.set_batch_with_texts(std::move(items), texts, [] {}).has_value();
       },
       {"n0", "n1"}},
      {"update with a text",
       [](VectorStore& s) {
         return s.update_with_text("r0", std::nullopt, std::nullopt, text_for("r0")).has_value();
       },
       {}},
      {"merge_from",
       [](VectorStore& s) {
         VectorStore source = testutil::build(dims_options(3));
         if (!source.enable_text_search_with_config(std::nullopt).has_value()) return false;
         for (const char* id : {"m0", "m1"}) {
           if (!source.set_with_text(id, {3, 1, 0}, text_for(id), json{}).has_value()) {
             return false;
           }
         }
         auto merged = s.merge_from(source);
         return merged.has_value() && *merged == 2;
       },
       {"m0", "m1"}},
  };
}

// Every kind of write with texts, into a store whose text writer lost its threads: the write
// returns, and at the next commit every text is found once, r2's too, in memory and on disk
// and after reopening.
TEST(KeptWriteTest, AWriteWhoseTextsTheWriterCannotTakeReturns) {
  for (const bool on_disk : {false, true}) {
    for (const TextCall& call : text_calls()) {
      SCOPED_TRACE(fmt::format("{}, {}", on_disk ? "on disk" : "in memory", call.name));
      KilledWriterStore t(on_disk);
      ASSERT_TRUE(call.run(*t.store));
      EXPECT_NE(t.store->text_commit_error(), nullptr);
      std::set<std::string> live = {"r0", "r1", "r2"};
      live.insert(call.written.begin(), call.written.end());
      for (const std::string& id : live) EXPECT_TRUE(t.store->contains(id)) << id;
      auto committed = t.commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
      EXPECT_EQ(t.store->text_commit_error(), nullptr);
      expect_found_once(*t.store, live);
      t.reopen();
      expect_found_once(*t.store, live);
    }
  }
}

// The same writes with the heap running out at each of their points in turn, beside the writer's
// refusal: a write that returns keeps its records, and at the next commit every record the store
// holds has its text, found once (the in-memory journal notes the changes that the writer
// refused, and noting a kept write's changes allocates nothing).
TEST(KeptWriteTest, AnExhaustedHeapBesideARefusingWriterLosesNoText) {
  for (const TextCall& call : text_calls()) {
    SCOPED_TRACE(call.name);
    uint64_t points = 0;
    {
      KilledWriterStore t(false);
      FaultPoints::count();
      ASSERT_TRUE(call.run(*t.store));
      points = FaultPoints::hits();
      FaultPoints::disarm();
    }
    for (uint64_t k = 0; k < points; ++k) {
      SCOPED_TRACE(fmt::format("point {} of {}", k, points));
      KilledWriterStore t(false);
      FaultPoints::fail_after(k);
      const bool returned = succeeds([&] { return call.run(*t.store); });
      std::set<std::string> live = {"r0", "r1", "r2"};
      for (const std::string& id : call.written) {
        if (returned) {
          EXPECT_TRUE(t.store->contains(id)) << id;
        }
        if (t.store->contains(id)) live.insert(id);
      }
      // A call that raised before handing a text leaves the writer's failure to the first
      // commit to report; the one after it replaces the writer.
      auto committed = t.commit();
      if (!returned && !committed.has_value()) committed = t.commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
      expect_found_once(*t.store, live);
    }
  }
}

// The same for a batch large enough to be linked in parallel, whose texts are handed to the writer
// while its records are linked: the batch returns, and the next commit finds every text once, the
// replaced record's new one included, in memory, on disk and after reopening. Long texts take the
// in-memory journal past its bound while the batch's changes are noted.
TEST(KeptWriteTest, ALargeBatchWhoseTextsTheWriterCannotTakeReturns) {
  constexpr size_t kNew = VectorIndex::kParallelInsertRecords + 200;
  for (const size_t padding : {size_t{0}, size_t{8} << 10}) {
    if (padding != 0) {
      ASSERT_GT(padding * kNew, VectorStore::kTextJournalBytes);
    }
    // Words that no query below asks for.
    std::string filler;
    while (filler.size() < padding) filler += fmt::format(" pad{}", filler.size() % 89);
    for (const bool on_disk : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, texts of {} bytes", on_disk ? "on disk" : "in memory", padding + 12));
      KilledWriterStore t(on_disk);
      std::vector<Record> items;
      std::vector<std::optional<std::string>> texts;
      for (size_t i = 0; i <= kNew; ++i) {
        const std::string id = i == kNew ? "r1" : fmt::format("b{}", i);
        const std::string text = text_for(id) + filler;
        items.push_back(item(id, {float(i), 2, 0}, json{{"g", int(i)}}));
        texts.emplace_back(text);
      }
      // A reader let in between the batch's records and pieces sees the records written so far
      // and the texts of the last commit only.
      struct Sight {
        size_t len;
        bool last_found;
        std::vector<std::string> texts;
      };
      std::vector<Sight> readers;
      const auto reader = [&] {
        readers.push_back(
            {t.store->len(), t.store->contains("b1199"), text_hits(*t.store, "shared")});
      };
      ASSERT_TRUE(t.store->set_batch_with_texts(std::move(items), texts, reader).has_value());
      ASSERT_FALSE(readers.empty());
      for (const Sight& seen : readers) {
        EXPECT_EQ(seen.texts, (std::vector<std::string>{"r0", "r1"}));
      }
      EXPECT_EQ(readers.back().len, kNew + 3);
      EXPECT_TRUE(readers.back().last_found);
      // A journal past its bound was committed once the batch's changes were noted.
      const bool committed_by_batch = !on_disk && padding != 0;
      EXPECT_EQ(t.store->text_commit_error() == nullptr, committed_by_batch);
      auto committed = t.commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
      EXPECT_EQ(t.store->text_commit_error(), nullptr);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "live" : "after reopening");
        for (const std::string id : {"r0", "r1", "r2", "b0", "b600", "b1199"}) {
          EXPECT_EQ(text_hits(*t.store, token(id)), std::vector<std::string>{id}) << id;
        }
        const std::vector<HybridHit> all = t.store->search_text("shared", 5000).value();
        std::set<std::string> distinct;
        for (const HybridHit& h : all) distinct.insert(h.id);
        EXPECT_EQ(all.size(), kNew + 3);
        EXPECT_EQ(distinct.size(), kNew + 3);
        t.reopen();
      }
    }
  }
}

// The rebuild after a merge fails in any way: the copies stay with their texts, which reach the
// text index at the next commit (and survive it, on disk), and searches find the copies.
TEST(KeptWriteTest, AMergeWhoseRebuildFailsKeepsItsCopiesAndTheirTexts) {
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion, FaultKind::kMapping}) {
    SCOPED_TRACE(kind_name(kind));
    testing::TempDir dir;
    const std::string path = dir.file("db").string();
    std::optional<VectorStore> target(ok(VectorStore::open_with_options(path, dims_options(3))));
    ASSERT_TRUE(target->set("t0", {0, 0, 1}, json{}).has_value());
    VectorStore source = testutil::build(dims_options(3));
    ASSERT_TRUE(source.enable_text_search_with_config(std::nullopt).has_value());
    std::set<std::string> copied;
    for (int i = 0; i < 150; ++i) {
      const std::string id = fmt::format("m{}", i);
      ASSERT_TRUE(
          source.set_with_text(id, {float(i), 1, 0}, text_for(id), json{{"g", i}}).has_value());
      copied.insert(id);
    }
    // The copying passes two points a copy (a failure there takes the whole merge back); the
    // rebuild's first allocation comes next. A mapping fails only in the rebuild.
    FaultPoints::fail_after(kind == FaultKind::kMapping ? 0 : 2 * copied.size(), kind);
    EXPECT_FALSE(succeeds([&] { return target->merge_from(source).has_value(); }));
    EXPECT_EQ(target->len(), 151u);
    const Vec last = {149, 1, 0};
    const SearchResults hits =
        target->search_with_options_readonly(last, 1, nullptr, std::nullopt, std::nullopt).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits.front().id, "m149");
    ASSERT_TRUE(target->flush().has_value());
    expect_found_once(*target, copied);
    target.reset();
    target.emplace(ok(VectorStore::open(path)));
    expect_found_once(*target, copied);
  }
}

}  // namespace
}  // namespace kovadb::store
