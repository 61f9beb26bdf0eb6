// Writes that a persistent store acknowledges survive the end of the process, and writes it
// refuses change nothing, in memory or in the log.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/bytes.h"
#include "src/common/fault_point.h"
#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"
#include "src/kova/paths.h"
#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using testutil::contents;
using testutil::dims_options;
using testutil::item;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;

const std::string kPath = "/db";

Record big_metadata_item(std::string id) {
  return item(std::move(id), {1, 1, 1, 1},
              nlohmann::json{{"blob", std::string(17 * 1024 * 1024, 'y')}});
}

TEST(DurabilityTest, RefusedCallsChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string long_id(70000, 'x');
  struct Case {
    const char* name;
    std::function<Result<void, CoreError>(VectorStore&)> call;
    std::string message;
  };
  auto batch = [](std::vector<Record> items) {
    return [items](VectorStore& s) -> Result<void, CoreError> {
      KOVA_TRY(s.set_batch(items));
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"replacement before a new record of the wrong dimension",
       batch({item("r1", {9, 9, 9, 9}), item("new", {1, 1, 1})}),
       "Vector 0 dimension mismatch: expected 4, got 3"},
      {"replacement before a new record with a NaN",
       batch({item("r1", {9, 9, 9, 9}), item("new", {1, nan, 1, 1})}),
       "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
      {"replacement with a NaN after a good one",
       batch({item("r1", {9, 9, 9, 9}), item("r2", {nan, 1, 1, 1})}),
       "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
      {"id too long in a batch",
       batch({item("short", {1, 1, 1, 1}), item(long_id, {1, 1, 1, 1}), item("r1", {5, 5, 5, 5})}),
       "Record id too long: 70000 bytes (max 65536)"},
      {"metadata too large in a batch",
       batch({item("short", {1, 1, 1, 1}), big_metadata_item("bigmeta")}),
       "Metadata too large: 17825803 bytes (max 16777216)"},
      {"id too long, single",
       [&](VectorStore& s) -> Result<void, CoreError> {
         KOVA_TRY(s.set(long_id, {1, 1, 1, 1}, nlohmann::json::object()));
         return {};
       },
       "Record id too long: 70000 bytes (max 65536)"},
      {"metadata above the log's entry cap, single",
       [](VectorStore& s) -> Result<void, CoreError> {
         KOVA_TRY(s.set("x", {1, 1, 1, 1}, {{"s", std::string(110'000'000, 'x')}}));
         return {};
       },
       "Metadata too large: 110000008 bytes (max 16777216)"},
      {"metadata too large, in-place update",
       [](VectorStore& s) -> Result<void, CoreError> {
         return s.update_metadata(*s.record_store().slot_of("r1"),
                                  {{"blob", std::string(17 * 1024 * 1024, 'y')}});
       },
       "Metadata too large: 17825803 bytes (max 16777216)"},
      {"delete of an id too long",
       [&](VectorStore& s) -> Result<void, CoreError> {
         const std::vector<std::string> ids = {"r1", long_id};
         KOVA_TRY(s.delete_batch(ids));
         return {};
       },
       "Record id too long: 70000 bytes (max 65536)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(4), &fs)));
    ASSERT_TRUE(
        s->set_batch({item("r1", {1, 2, 3, 4}, nlohmann::json{{"k", 1}}), item("r2", {4, 3, 2, 1})})
            .has_value());
    const auto before = contents(*s);
    const uint64_t log_size = s->mutable_storage()->wal().logical_size();
    const uint32_t slots = static_cast<uint32_t>(s->record_store().slot_count());

    auto r = c.call(*s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(contents(*s), before);
    EXPECT_EQ(s->record_store().slot_count(), slots);
    EXPECT_EQ(s->mutable_storage()->wal().logical_size(), log_size);
    kill_process(fs, s);
    EXPECT_EQ(contents(ok(VectorStore::open(kPath, &fs))), before);
  }
}

TEST(DurabilityTest, LogLimitsHoldForPersistentStoresOnly) {
  const std::string long_id(70000, 'x');
  {  // The first batch of a new store (the parallel-build path) and its dimension limit.
    kova::MemoryFileSystem fs;
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    auto r = s.set_batch({item("a", Vec(1048577, 1.0f)), item("b", Vec(1048577, 2.0f))});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Vector dimension 1048577 exceeds maximum 1048576");
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.dimensions(), 0u);
    EXPECT_FALSE(s.has_vector_index());
  }
  {  // Exactly at the limits is accepted and replayed.
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s(ok(VectorStore::open(kPath, &fs)));
    const std::string at_limit(65536, 'i');
    // {"m":"..."} is 8 bytes around the text.
    ASSERT_TRUE(s->set_batch({item(at_limit, Vec(8, 1.0f),
                                   nlohmann::json{{"m", std::string(16777216 - 8, 'm')}})})
                    .has_value());
    kill_process(fs, s);
    VectorStore r = ok(VectorStore::open(kPath, &fs));
    ASSERT_TRUE(r.get(at_limit).has_value());
    EXPECT_EQ(r.get(at_limit)->metadata->at("m").get_ref<const std::string&>().size(),
              16777216u - 8);
  }
  {  // In memory there is no log and no limit.
    VectorStore s = testutil::build_with_dims(4);
    ASSERT_TRUE(s.set_batch({item(long_id, {1, 1, 1, 1}), big_metadata_item("big")}).has_value());
    ASSERT_TRUE(s.set(long_id + "y", {1, 1, 1, 1}, nlohmann::json::object()).has_value());
    const std::vector<std::string> ids = {long_id};
    EXPECT_EQ(s.delete_batch(ids).value(), 1u);
    EXPECT_EQ(s.len(), 2u);
  }
}

TEST(DurabilityTest, SingleWritesSurviveTheEndOfTheProcess) {
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
  for (int i = 0; i < 100; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(s->set(id, {float(i), 1}, {{"n", i}}).has_value());
  }
  for (int i = 0; i < 100; i += 2) {
    ASSERT_TRUE(s->update_metadata(*s->record_store().slot_of("s" + std::to_string(i)), {{"n", -i}})
                    .has_value());
  }
  const auto before = contents(*s);
  kill_process(fs, s);
  VectorStore r = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(contents(r), before);
  EXPECT_EQ(r.len(), 100u);
}

// One delete call forces the log once, after its last entry: every deletion it acknowledged
// survives a power loss. A process killed inside the call keeps the deletions whose entries
// reached the log, a prefix of the call's list (each entry replays on its own), and every
// other record as it was.
TEST(DurabilityTest, ADeleteCallSyncsTheLogOnceAfterItsLastEntry) {
  const int n = 1500;
  // 1,000 entries of about 30 bytes: the log's buffer is written out several times inside
  // the call.
  std::vector<std::string> gone;
  for (int i = 0; i < 1000; ++i) gone.push_back("r" + std::to_string(i));
  const auto load = [&](kova::MemoryFileSystem& fs) {
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(4), &fs)));
    std::vector<Record> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(
          item("r" + std::to_string(i), {float(i), float(i % 7), 1, 0}, nlohmann::json{{"n", i}}));
    }
    EXPECT_TRUE(s->set_batch(std::move(items)).has_value());
    EXPECT_TRUE(s->flush().has_value());
    return s;
  };
  const MetadataFilter filter = MetadataFilter::lt("n", 1200);
  // The store after reopening holds exactly the records past the first `deleted` of `gone`,
  // counted and searched through the filter alike.
  const auto check_reopened = [&](kova::MemoryFileSystem& fs, size_t deleted) {
    VectorStore r = ok(VectorStore::open(kPath, &fs));
    EXPECT_EQ(r.len(), size_t(n) - deleted);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(r.contains("r" + std::to_string(i)), size_t(i) >= deleted) << i;
    }
    EXPECT_EQ(r.count_matching(filter), 1200u - std::min<size_t>(deleted, 1200));
    const std::vector<float> q = {0, 0, 1, 0};
    auto hits = r.search_with_options_readonly(q, 5, &filter, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 5u);
    EXPECT_EQ(hits->front().id, "r" + std::to_string(deleted));
  };

  {
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s = load(fs);
    const uint64_t syncs = fs.calls(kova::FsOp::kSync);
    ASSERT_EQ(s->delete_batch(gone).value(), gone.size());
    EXPECT_EQ(fs.calls(kova::FsOp::kSync), syncs + 1);
    s.reset();
    fs.drop_unsynced();  // a power loss right after the call
    check_reopened(fs, gone.size());
  }
  size_t kept_before = 0;
  for (uint64_t mutations = 0; mutations < 6; ++mutations) {
    SCOPED_TRACE(::testing::Message() << "killed after " << mutations << " writes");
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s = load(fs);
    fs.crash_after(mutations);
    (void)s->delete_batch(gone);
    kill_process(fs, s);
    const std::vector<kova::WalEntry> logged = [&] {
      auto file = kova::KovaFile::open(kPath, fs);
      EXPECT_TRUE(file.has_value());
      return file.has_value() ? file->pending_wal_entries().value() : std::vector<kova::WalEntry>{};
    }();
    ASSERT_GE(logged.size(), kept_before);
    kept_before = logged.size();
    check_reopened(fs, logged.size());
  }
  EXPECT_EQ(kept_before, gone.size());  // the last kill came after the call's sync
}

TEST(DurabilityTest, DeeplyNestedStoredMetadataDoesNotDecode) {
  // Log entries with valid CRCs whose metadata nests far deeper than any write allows: the
  // records open without metadata and can be read, copied and released.
  kova::MemoryFileSystem fs;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(2), &fs));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    std::string arrays = std::string(1000000, '[') + std::string(1000000, ']');
    for (const auto& [id, text] : {std::pair{"objects", &objects}, std::pair{"arrays", &arrays}}) {
      ASSERT_TRUE(s.mutable_storage()
                      ->wal_append_insert(
                          id, Vec{1, 2},
                          ByteSpan(reinterpret_cast<const uint8_t*>(text->data()), text->size()))
                      .has_value());
    }
    ASSERT_TRUE(s.mutable_storage()->commit_log(kova::LoggedChange::kBatch).has_value());
  }
  std::optional<VectorStore> s(ok(VectorStore::open(kPath, &fs)));
  EXPECT_EQ(*s->get("objects")->metadata, nlohmann::json::object());
  EXPECT_EQ(*s->get("arrays")->metadata, nlohmann::json::object());
  EXPECT_EQ(s->items().size(), 2u);
  // The checkpoint stores them without metadata.
  ASSERT_TRUE(s->flush().has_value());
  s.reset();
  EXPECT_EQ(ok(VectorStore::open(kPath, &fs)).items().size(), 2u);
}

TEST(DurabilityTest, AGraphRebuiltOverDeadSlotsReachesEveryLiveRecord) {
  // Records replaced or deleted before a checkpoint leave slots without vectors; the reopened
  // store rebuilds its graph over every slot. Each live record must find itself with k = the
  // live count, and one wide search must return every live record.
  struct Case {
    size_t records;
    int seeds;
  };
  for (const Case c : {Case{100, 20}, Case{2000, 1}}) {
    for (int seed = 0; seed < c.seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.records << " records, seed " << seed);
      kova::MemoryFileSystem fs;
      std::mt19937_64 rng(seed);
      std::normal_distribution<float> normal;
      auto random_vector = [&] {
        Vec v(8);
        for (float& x : v) x = normal(rng);
        return v;
      };
      {
        VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(8), &fs));
        std::vector<Record> batch;
        for (size_t i = 0; i < c.records; ++i)
          batch.push_back(item("r" + std::to_string(i), random_vector()));
        ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
        std::vector<Record> replaced;
        std::vector<std::string> deleted;
        for (size_t i = 0; i < c.records; i += 2) {
          replaced.push_back(item("r" + std::to_string(i), random_vector()));
          if (i % 10 == 0) deleted.push_back("r" + std::to_string(i + 1));
        }
        ASSERT_TRUE(s.set_batch(std::move(replaced)).has_value());
        ASSERT_TRUE(s.delete_batch(deleted).has_value());
        ASSERT_TRUE(s.flush().has_value());
      }
      VectorStore s = ok(VectorStore::open(kPath, &fs));
      ASSERT_NE(s.hnsw_index(), nullptr);
      const uint64_t live = s.len();
      const uint64_t ef = std::max<uint64_t>(2000, live);
      size_t unreachable = 0;
      for (const std::string& id : s.ids()) {
        auto hits =
            s.search_with_options_readonly(s.get(id)->vector, live, nullptr, ef, std::nullopt);
        ASSERT_TRUE(hits.has_value());
        const auto found = testutil::result_ids(*hits);
        if (std::find(found.begin(), found.end(), id) == found.end()) ++unreachable;
      }
      EXPECT_EQ(unreachable, 0u);
      auto all = s.search_with_options_readonly(random_vector(), live, nullptr, ef, std::nullopt);
      EXPECT_EQ(all->size(), live);
    }
  }
}

TEST(DurabilityTest, ADataFileLeftEmptyByAnInterruptedCreateIsMadeAgain) {
  // Creation writes the whole new file at once, so a process that dies during it leaves an
  // empty data file or a complete one.
  kova::MemoryFileSystem fs;
  const uint64_t writes = fs.calls(kova::FsOp::kWrite);
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(3), &fs));
  }
  EXPECT_EQ(fs.calls(kova::FsOp::kWrite) - writes, 1u);

  for (const bool with_options : {false, true}) {
    SCOPED_TRACE(with_options);
    fs.set_contents("/db.kova", {});
    VectorStoreOptions options = dims_options(3);
    options.m = 32;
    VectorStore s = ok(with_options ? VectorStore::open_with_options(kPath, options, &fs)
                                    : VectorStore::open(kPath, &fs));
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.m(), with_options ? 32u : 16u);
    ASSERT_TRUE(s.set("a", {1, 2, 3}, nlohmann::json::object()).has_value());
  }
  EXPECT_TRUE(ok(VectorStore::open(kPath, &fs)).get("a").has_value());
}

TEST(DurabilityTest, BothSpellingsOfAPathShareOneLog) {
  kova::MemoryFileSystem fs;
  {
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
    ASSERT_TRUE(s->set_batch({item("x", {1, 1}), item("y", {3, 3})}).has_value());
    kill_process(fs, s);
  }
  {
    VectorStore s = ok(VectorStore::open("/db.kova", &fs));
    ASSERT_TRUE(s.get("y").has_value());
    ASSERT_TRUE(s.set("x", {2, 2}, nlohmann::json::object()).has_value());
    ASSERT_TRUE(s.flush().has_value());
  }
  EXPECT_FALSE(fs.exists("/db.kova.wal"));
  EXPECT_EQ(ok(VectorStore::open(kPath, &fs)).get("x")->vector, (Vec{2, 2}));

  // A log under the data file's name is not ignored: every spelling refuses to open, and a
  // new store is not made over it.
  fs.set_contents("/db.kova.wal", {});
  const std::string message =
      "Database '/db.kova' has a second log '/db.kova.wal' beside its log '/db.wal'; move or "
      "remove it";
  for (const std::string path : {"/db", "/db.kova"}) {
    auto r = VectorStore::open(path, &fs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
  kova::MemoryFileSystem fresh;
  fresh.set_contents("/new.kova.wal", {});
  auto r = VectorStore::open_with_options("/new", dims_options(2), &fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fresh.exists("/new.kova"));
}

TEST(DurabilityTest, AFlippedHeaderBitKeepsEveryEntryBeforeIt) {
  // Ten synced inserts after a checkpoint marker; in turn, each bit of each entry's type byte
  // and length field is flipped. The store opens and holds every record logged before the
  // damaged entry, and nothing it never held.
  kova::MemoryFileSystem written;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(2), &written));
    ASSERT_TRUE(s.flush().has_value());
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(s.set_batch({item("r" + std::to_string(i), {float(i), 1})}).has_value());
    }
  }
  const std::vector<uint8_t> log = *written.contents("/db.wal");
  std::vector<size_t> starts;  // of the inserts, after the marker
  for (size_t at = kova::kWalHeaderBytes; at < log.size();
       at += kova::kWalHeaderBytes + load_le<uint32_t>(log.data() + at + 12)) {
    starts.push_back(at);
  }
  ASSERT_EQ(starts.size(), 10u);
  std::vector<size_t> bits;
  for (size_t b = 0; b < 8; ++b) bits.push_back(b);            // type byte
  for (size_t b = 12 * 8; b < 16 * 8; ++b) bits.push_back(b);  // length field
  for (size_t k = 0; k < starts.size(); ++k) {
    for (size_t bit : bits) {
      SCOPED_TRACE(::testing::Message() << "entry " << k << " bit " << bit);
      kova::MemoryFileSystem fs;
      fs.set_contents("/db.kova", *written.contents("/db.kova"));
      std::vector<uint8_t> damaged = log;
      damaged[starts[k] + bit / 8] ^= uint8_t(1u << (bit % 8));
      fs.set_contents("/db.wal", damaged);
      auto r = VectorStore::open(kPath, &fs);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      for (size_t i = 0; i < k; ++i) EXPECT_TRUE(r->get("r" + std::to_string(i)).has_value()) << i;
      EXPECT_LE(r->len(), 10u);
    }
  }
}

// What a caller sees of a store with texts: its records, its count, a filtered search and
// count, and the hits of two text queries.
struct TextSeen {
  std::map<std::string, std::pair<Vec, nlohmann::json>> records;
  uint64_t count = 0;
  std::vector<std::string> filtered;
  uint64_t filtered_count = 0;
  std::vector<std::string> common_hits;
  std::vector<std::string> rare_hits;
  bool operator==(const TextSeen&) const = default;
};

TextSeen text_seen(VectorStore& s) {
  if (s.text_commit_pending()) s.commit_text_index_for_search();
  auto hits = [&](std::string_view query) {
    std::vector<std::string> ids;
    auto found = s.search_text(query, 500);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    if (found.has_value()) {
      for (const HybridHit& h : *found) ids.push_back(h.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  TextSeen out;
  out.records = contents(s);
  out.count = s.len();
  const MetadataFilter filter = MetadataFilter::eq("g", 2);
  const Vec q(16, 0.5f);
  auto found = s.search_with_options_readonly(q, 10, &filter, std::nullopt, std::nullopt);
  EXPECT_TRUE(found.has_value());
  if (found.has_value()) out.filtered = testutil::result_ids(*found);
  out.filtered_count = s.count_matching(filter);
  out.common_hits = hits("common");
  out.rare_hits = hits("word3");
  return out;
}

// A flush whose checkpoint is durable has succeeded, whatever the steps after it meet: the heap
// or the address space running out where the data file is mapped again. A flush that reports a
// failure has left its log whole. Either way the store answers as before, live and after the
// process ends. The store is loaded in four chunks with texts; the fault points are failed in
// turn, every one of the flush.
TEST(DurabilityTest, AFlushWithADurableCheckpointHasSucceeded) {
  const auto vectors = testing::clustered(240, 16, 4, 0.4f, 5, 6);
  testing::TempDir dir;
  auto make = [&](const std::string& path) {
    VectorStoreOptions options = dims_options(16);
    options.text_search = 50;
    VectorStore s = ok(VectorStore::open_with_options(path, options));
    for (size_t first = 0; first < vectors.size(); first += 60) {
      std::vector<Record> chunk;
      std::vector<std::optional<std::string>> texts;
      for (size_t i = first; i < first + 60; ++i) {
        chunk.push_back(item("r" + std::to_string(i), vectors[i],
                             nlohmann::json{{"g", static_cast<int>(i % 5)}}));
        texts.emplace_back("word" + std::to_string(i % 7) + " common");
      }
      EXPECT_TRUE(s.set_batch_with_texts(std::move(chunk), texts).has_value());
    }
    return s;
  };
  auto log_cut = [](const std::string& path) {
    return std::filesystem::file_size(kova::database_paths(path).log) <= kova::kWalHeaderBytes;
  };
  int cases = 0;
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kMapping}) {
    uint64_t points = 0;
    {
      VectorStore s = make(dir.file("count" + std::to_string(static_cast<int>(kind))).string());
      FaultPoints::count(kind);
      ASSERT_TRUE(s.flush().has_value());
      points = FaultPoints::hits();
      FaultPoints::disarm();
    }
    int durable = 0;
    for (uint64_t k = 0; k < points; ++k) {
      const std::string path = dir.file("s" + std::to_string(cases++)).string();
      SCOPED_TRACE(fmt::format("{} point {} of {}",
                               kind == FaultKind::kMapping ? "mapping" : "allocation", k, points));
      std::optional<VectorStore> s(make(path));
      const TextSeen before = text_seen(*s);
      ASSERT_EQ(before.common_hits.size(), vectors.size());
      FaultPoints::fail_after(k, kind);
      bool flushed = false;
      try {
        flushed = s->flush().has_value();
      } catch (const std::bad_alloc&) {
      }
      FaultPoints::disarm();
      if (log_cut(path)) {
        ++durable;
        EXPECT_TRUE(flushed);
      }
      EXPECT_EQ(text_seen(*s), before);
      s.reset();
      s.emplace(ok(VectorStore::open(path)));
      EXPECT_EQ(text_seen(*s), before);
      ASSERT_TRUE(s->flush().has_value());
    }
    EXPECT_GT(durable, 0);  // points after the checkpoint were reached
  }
}

}  // namespace
}  // namespace kovadb::store
