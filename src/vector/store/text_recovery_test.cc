// Text commits that fail and then succeed again, and text indexes that fail to open: the
// records stay usable throughout, and once a commit succeeds every acknowledged text is found
// exactly once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/kova/paths.h"
#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"
#include "text_engine/testing/fault_directory.h"
#include "text_engine/testing/forwarding_directory.h"

namespace kovadb::store {
namespace {

namespace fsys = std::filesystem;
using brennox::testing::Faults;
using nlohmann::json;
using testutil::dims_options;
using testutil::faulty;
using testutil::ok;

void disarm(Faults& faults) {
  faults.fail_writes({});
  faults.fail_sync_at(-1);
  faults.fail_open_write_at(-1);
  faults.fail_atomic_write_at(-1);
}

std::string token(const std::string& id) { return "tok" + id; }

// Writes record `id` with a text of a shared word and a token of its own (the metadata holds
// its copy, as the module writes it).
Result<uint32_t, CoreError> write_text(VectorStore& s, const std::string& id, float x = 0) {
  const std::string text = "shared " + token(id);
  return s.set_with_text(id, {x, 1, 0}, text, json{{"text", text}});
}

std::vector<std::string> hit_ids(const VectorStore& s, const std::string& query) {
  auto hits = s.search_text(query, 1000);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> ids;
  if (hits.has_value()) {
    for (const HybridHit& h : *hits) ids.push_back(h.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every id of `live` is found exactly once, by its token and by the shared word; the ids of
// `gone` by nothing.
void expect_found_once(const VectorStore& s, const std::set<std::string>& live,
                       const std::set<std::string>& gone = {}) {
  for (const std::string& id : live) {
    EXPECT_EQ(hit_ids(s, token(id)), std::vector<std::string>{id}) << id;
  }
  for (const std::string& id : gone) EXPECT_TRUE(hit_ids(s, token(id)).empty()) << id;
  EXPECT_EQ(hit_ids(s, "shared"), std::vector<std::string>(live.begin(), live.end()));
}

// A store with a text index whose directory fails as `faults` say: in memory, or on disk with
// its data file and text index in a temporary directory.
struct FaultyTextStore {
  explicit FaultyTextStore(bool disk) : on_disk(disk) {
    if (on_disk) {
      store.emplace(ok(VectorStore::open_with_options(path, dims_options(3))));
    } else {
      store.emplace(testutil::build(dims_options(3)));
    }
    VectorStoreTestPeer::set_text_directory(*store, faulty(faults));
    auto enabled = store->enable_text_search_with_config(std::nullopt);
    EXPECT_TRUE(enabled.has_value()) << enabled.error().message();
  }
  // The commit of a flush on disk, the commit alone in memory.
  Result<void, CoreError> commit() { return on_disk ? store->flush() : store->commit_text_index(); }
  // Closes the store and opens its path again (over a sound directory); nothing in memory.
  void reopen() {
    if (!on_disk) return;
    store.reset();
    store.emplace(ok(VectorStore::open(path, nullptr, faulty(faults))));
  }

  bool on_disk;
  testing::TempDir dir;
  const std::string path = dir.file("db").string();
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::optional<VectorStore> store;
};

// One failed commit and then a sound one: the failed commit's writer lost the texts it had
// queued, and the next commit queues them again, with the changes made in between.
TEST(TextRecoveryTest, TheCommitAfterAFailedOneHoldsEveryAcknowledgedText) {
  struct Fault {
    const char* name;
    std::function<void(Faults&)> arm;
  };
  const std::vector<Fault> fault_kinds = {
      {"postings write", [](Faults& f) { f.fail_writes({".idx"}); }},
      {"segment file open", [](Faults& f) { f.fail_open_write_at(f.open_writes); }},
      {"directory sync", [](Faults& f) { f.fail_sync_at(f.syncs); }},
      {"meta.json replacement", [](Faults& f) { f.fail_atomic_write_at(f.atomic_writes); }},
  };
  for (const bool on_disk : {false, true}) {
    for (const Fault& fault : fault_kinds) {
      SCOPED_TRACE(fmt::format("{}, {}", on_disk ? "on disk" : "in memory", fault.name));
      FaultyTextStore t(on_disk);
      VectorStore& s = *t.store;
      ASSERT_TRUE(write_text(s, "r0").has_value());
      ASSERT_TRUE(write_text(s, "r1").has_value());
      ASSERT_TRUE(t.commit().has_value());
      ASSERT_TRUE(write_text(s, "r2").has_value());

      fault.arm(*t.faults);
      ASSERT_FALSE(t.commit().has_value());
      disarm(*t.faults);
      ASSERT_NE(s.text_commit_error(), nullptr);
      // Searches answer from the last commit meanwhile; writes go on.
      expect_found_once(s, {"r0", "r1"});
      ASSERT_TRUE(write_text(s, "r3").has_value());
      ASSERT_TRUE(write_text(s, "r0", 1).has_value());
      ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r1"}).value(), 1u);

      auto flushed = s.flush();
      ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
      EXPECT_EQ(s.text_commit_error(), nullptr);
      expect_found_once(s, {"r0", "r2", "r3"}, {"r1"});
      t.reopen();
      expect_found_once(*t.store, {"r0", "r2", "r3"}, {"r1"});
      EXPECT_TRUE(t.store->flush().has_value());
    }
  }
}

// A deletion that rebuilds the vector index commits its text drops before it lets readers in
// beside the build. A failed commit there does not fail the deletion (its records are gone and
// logged): it is kept as a search's would be, searches answer from the last commit meanwhile,
// and the next commit that succeeds drops the texts, live and after reopening.
TEST(TextRecoveryTest, ADeletionWhoseTextCommitFailsBeforeItsRebuildStillDeletes) {
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    FaultyTextStore t(on_disk);
    VectorStore& s = *t.store;
    std::set<std::string> live;
    std::set<std::string> gone;
    std::vector<std::string> deleted_ids;
    for (int i = 0; i < 1200; ++i) {
      const std::string id = "r" + std::to_string(i);
      ASSERT_TRUE(write_text(s, id, float(i)).has_value());
      (i % 2 == 0 ? live : gone).insert(id);
      if (i % 2 != 0) deleted_ids.push_back(id);
    }
    ASSERT_TRUE(t.commit().has_value());

    t.faults->fail_atomic_write_at(t.faults->atomic_writes);
    bool failed_before_the_build = false;
    const VectorStore::ReadersBeside readers_beside = [&](const std::function<void()>& work) {
      if (s.vector_index()->linked_count() == 1200) {
        failed_before_the_build = s.text_commit_error() != nullptr;
      }
      work();
    };
    auto deleted = s.delete_batch(deleted_ids, readers_beside);
    disarm(*t.faults);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, 600u);
    EXPECT_TRUE(failed_before_the_build);
    EXPECT_EQ(s.vector_index()->linked_count(), 600u);
    ASSERT_NE(s.text_commit_error(), nullptr);
    for (const std::string& id : gone) {
      EXPECT_EQ(hit_ids(s, token(id)), std::vector<std::string>{id}) << id;
    }

    ASSERT_TRUE(t.commit().has_value());
    expect_found_once(s, live, gone);
    t.reopen();
    expect_found_once(*t.store, live, gone);
  }
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A flush writes its checkpoint while the text engine commits, but lets it take effect only
// once the commit succeeded: a failing commit leaves the data file and the log byte for byte
// as they were, the records, a filtered count and search those of before, live and after
// reopening; the next flush commits both.
TEST(TextRecoveryTest, AFlushWhoseTextCommitFailsLeavesItsDataFileAndLogAsTheyWere) {
  // Steps every commit takes (the writer may write its segments before the commit, as the
  // sanitizer builds do here).
  const std::vector<std::pair<const char*, std::function<void(Faults&)>>> fault_kinds = {
      {"directory sync", [](Faults& f) { f.fail_sync_at(f.syncs); }},
      {"meta.json replacement", [](Faults& f) { f.fail_atomic_write_at(f.atomic_writes); }},
  };
  for (const auto& [name, arm] : fault_kinds) {
    SCOPED_TRACE(name);
    FaultyTextStore t(/*on_disk=*/true);
    VectorStore& s = *t.store;
    auto write = [&](int i, float x) {
      const std::string id = "r" + std::to_string(i);
      const std::string text = "shared " + token(id);
      return s.set_with_text(id, {x, 1, 0}, text, json{{"text", text}, {"n", i}}).has_value();
    };
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(write(i, float(i)));
    ASSERT_TRUE(s.flush().has_value());
    for (int i = 2; i < 30; ++i) ASSERT_TRUE(write(i, float(i)));
    ASSERT_TRUE(write(0, 7.5f));  // replaced
    ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r1"}).value(), 1u);
    const MetadataFilter filter = MetadataFilter::gte("n", 10);
    auto seen = [&](const VectorStore& store) {
      const std::vector<float> query = {3, 1, 0};
      auto hits = store.search_with_options_readonly(query, 5, &filter, std::nullopt, std::nullopt);
      EXPECT_TRUE(hits.has_value());
      return std::make_tuple(
          testutil::contents(store), store.count_matching(filter),
          hits.has_value() ? testutil::result_ids(*hits) : std::vector<std::string>{});
    };
    const auto before = seen(s);
    const std::vector<uint8_t> data = file_bytes(t.path + ".kova");
    const std::vector<uint8_t> log = file_bytes(t.path + ".wal");

    arm(*t.faults);
    auto flushed = s.flush();
    disarm(*t.faults);
    ASSERT_FALSE(flushed.has_value());
    ASSERT_NE(s.text_commit_error(), nullptr);
    EXPECT_EQ(flushed.error().message(), s.text_commit_error()->message());
    EXPECT_EQ(file_bytes(t.path + ".kova"), data);
    EXPECT_EQ(file_bytes(t.path + ".wal"), log);
    EXPECT_EQ(seen(s), before);
    expect_found_once(s, {"r0", "r1"});  // the last commit's view

    t.reopen();
    EXPECT_EQ(seen(*t.store), before);
    ASSERT_TRUE(t.store->flush().has_value());
    std::set<std::string> live;
    for (int i = 0; i < 30; ++i)
      if (i != 1) live.insert("r" + std::to_string(i));
    expect_found_once(*t.store, live, {"r1"});
    t.reopen();
    EXPECT_EQ(seen(*t.store), before);
    expect_found_once(*t.store, live, {"r1"});
  }
}

// A text search retries a failing commit at most once per interval; a flush always does.
TEST(TextRecoveryTest, SearchesRetryAFailingCommitAtMostOnceAnInterval) {
  FaultyTextStore t(/*on_disk=*/false);
  VectorStore& s = *t.store;
  std::chrono::steady_clock::time_point now{};
  VectorStoreTestPeer::set_clock(s, [&now] { return now; });
  const auto almost = VectorStore::kTextCommitRetryInterval - std::chrono::milliseconds(1);
  // Armed before the write: the writer's indexing thread may open the segment's files as soon
  // as it takes the document, before the commit.
  t.faults->fail_writes({".idx"});
  ASSERT_TRUE(write_text(s, "r0").has_value());
  s.commit_text_index_for_search();
  ASSERT_NE(s.text_commit_error(), nullptr);

  const int tried = t.faults->open_writes;
  now += almost;
  s.commit_text_index_for_search();
  EXPECT_EQ(t.faults->open_writes, tried);
  ASSERT_FALSE(s.flush().has_value());
  EXPECT_GT(t.faults->open_writes, tried);

  // The interval counts from the flush's failure.
  disarm(*t.faults);
  now += almost;
  s.commit_text_index_for_search();
  EXPECT_NE(s.text_commit_error(), nullptr);
  EXPECT_TRUE(hit_ids(s, token("r0")).empty());
  now += std::chrono::milliseconds(1);
  s.commit_text_index_for_search();
  EXPECT_EQ(s.text_commit_error(), nullptr);
  expect_found_once(s, {"r0"});
}

// An in-memory store notes every text change until a commit, so that a commit after a failed
// one can queue them again. Texts written without a search or a flush commit the text side
// once the note passes its bound, so that it stays that small; while that commit fails the
// note keeps every change, and the first commit that succeeds holds them all.
TEST(TextRecoveryTest, AnInMemoryTextJournalStaysBoundedAndKeepsWhatACommitLacks) {
  FaultyTextStore t(/*on_disk=*/false);
  VectorStore& s = *t.store;
  std::chrono::steady_clock::time_point now{};
  VectorStoreTestPeer::set_clock(s, [&now] { return now; });
  const std::string padding(size_t{24} << 10, 'x');
  auto write = [&](int i) {
    const std::string id = fmt::format("r{}", i);
    const std::string text = "shared " + token(id) + " " + padding;
    ASSERT_TRUE(
        s.set_with_text(id, {static_cast<float>(i), 1, 0}, text, json{{"text", text}}).has_value());
  };
  const size_t bound = VectorStore::kTextJournalBytes;
  const int bounded = static_cast<int>(3 * bound / padding.size());
  size_t largest = 0;
  for (int i = 0; i < bounded; ++i) {
    write(i);
    largest = std::max(largest, VectorStoreTestPeer::text_journal_bytes(s));
  }
  EXPECT_LT(largest, bound);
  EXPECT_EQ(s.text_commit_error(), nullptr);

  t.faults->fail_writes({".idx"});
  const int failing = bounded + static_cast<int>(bound / padding.size()) + 8;
  for (int i = bounded; i < failing; ++i) write(i);
  ASSERT_NE(s.text_commit_error(), nullptr);
  EXPECT_GE(VectorStoreTestPeer::text_journal_bytes(s), bound);
  EXPECT_EQ(s.len(), static_cast<size_t>(failing));

  disarm(*t.faults);
  now += VectorStore::kTextCommitRetryInterval;
  write(failing);
  EXPECT_EQ(s.text_commit_error(), nullptr);
  EXPECT_LT(VectorStoreTestPeer::text_journal_bytes(s), bound);
  std::set<std::string> all;
  for (int i = 0; i <= failing; ++i) all.insert(fmt::format("r{}", i));
  expect_found_once(s, all);
}

// The text fault loop: the k-th segment-file write, directory sync or meta.json replacement of
// the text directory fails during one call (a write, a flush, the commit of a text search, a
// compaction), then the directory is sound again. Every case ends with every acknowledged
// record found exactly once by its token, a flush and a close that succeed, and the path
// opening again in this process with the same texts.
TEST(SlowTextRecoveryTest, EveryFailingTextCallIsMadeUpOnceTheDirectoryIsSound) {
  enum class Call { kSet, kFlush, kSearch, kCompact };
  struct FaultKind {
    const char* name;
    std::function<int(const Faults&)> count;
    std::function<void(Faults&, int)> fail_at;
  };
  const std::vector<FaultKind> kinds = {
      {"write", [](const Faults& f) { return f.open_writes.load(); },
       [](Faults& f, int at) { f.fail_open_write_at(at); }},
      {"sync", [](const Faults& f) { return f.syncs.load(); },
       [](Faults& f, int at) { f.fail_sync_at(at); }},
      {"rename", [](const Faults& f) { return f.atomic_writes.load(); },
       [](Faults& f, int at) { f.fail_atomic_write_at(at); }},
  };
  const std::pair<Call, const char*> calls[] = {{Call::kSet, "set"},
                                                {Call::kFlush, "flush"},
                                                {Call::kSearch, "search_text"},
                                                {Call::kCompact, "compact"}};
  int failed_cases = 0;
  for (const auto& [call, call_name] : calls) {
    for (const FaultKind& kind : kinds) {
      for (int k = 0;; ++k) {
        SCOPED_TRACE(fmt::format("{} during {}, k = {}", kind.name, call_name, k));
        FaultyTextStore t(/*on_disk=*/true);
        VectorStore& s = *t.store;
        std::set<std::string> live;
        for (int i = 0; i < 4; ++i) {
          const std::string id = fmt::format("r{}", i);
          ASSERT_TRUE(write_text(s, id, static_cast<float>(i)).has_value());
          live.insert(id);
        }
        ASSERT_TRUE(s.flush().has_value());
        ASSERT_TRUE(write_text(s, "r4", 4).has_value());
        ASSERT_TRUE(write_text(s, "r0", 5).has_value());
        ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r1"}).value(), 1u);
        live.insert("r4");
        live.erase("r1");

        const int start = kind.count(*t.faults);
        kind.fail_at(*t.faults, start + k);
        bool failed = false;
        switch (call) {
          case Call::kSet:
            if (write_text(s, "r5", 6).has_value()) {
              live.insert("r5");
            } else {
              failed = true;
            }
            break;
          case Call::kFlush:
            failed = !s.flush().has_value();
            break;
          case Call::kSearch:
            s.commit_text_index_for_search();
            failed = s.text_commit_error() != nullptr;
            EXPECT_TRUE(s.search_text(token("r0"), 5).has_value());
            break;
          case Call::kCompact:
            failed = !s.compact().has_value();
            break;
        }
        const bool fired = kind.count(*t.faults) > start + k;
        disarm(*t.faults);
        failed_cases += failed ? 1 : 0;

        ASSERT_TRUE(write_text(s, "r6", 7).has_value());
        live.insert("r6");
        auto flushed = s.flush();
        ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
        expect_found_once(s, live, {"r1"});
        t.reopen();
        expect_found_once(*t.store, live, {"r1"});
        ASSERT_TRUE(t.store->flush().has_value());
        t.store.reset();
        ASSERT_TRUE(VectorStore::open(t.path).has_value());
        // Past the call's last operation of this kind no fault fires: the next k would
        // repeat this case.
        if (!fired) break;
      }
    }
  }
  // The loop reached the failure paths.
  EXPECT_GT(failed_cases, 10);
}

// ---- a text index that does not open ----

std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fsys::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A store on disk whose text index holds the committed texts of r0..r2 and whose log holds
// r3's text too (the store was dropped without a flush after writing it).
struct StoreWithTexts {
  StoreWithTexts() {
    VectorStore s = ok(VectorStore::open_with_options(path, dims_options(3)));
    // One indexing thread: the commit writes a single segment.
    EXPECT_TRUE(s.enable_text_search_with_config(15).has_value());
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(write_text(s, fmt::format("r{}", i), static_cast<float>(i)).has_value());
    }
    EXPECT_TRUE(s.flush().has_value());
    EXPECT_TRUE(write_text(s, "r3", 3).has_value());
  }
  fsys::path text_dir() const { return kova::database_paths(path).text_index; }
  // The file of the committed segment with extension `ext` (the writer dropped with the
  // store wrote r3's segment too, which no commit lists).
  fsys::path segment_file(const std::string& ext) const {
    const json meta = json::parse(read_file(text_dir() / "meta.json"));
    EXPECT_EQ(meta["segments"].size(), 1u) << meta.dump();
    std::string id = meta["segments"][0]["segment_id"].get<std::string>();
    std::erase(id, '-');
    return text_dir() / (id + ext);
  }

  testing::TempDir dir;
  const std::string path = dir.file("db").string();
};

// Each damage of the text index leaves the store opening with the records as they were: the
// text calls raise the index's DataCorruption error naming its directory, the rest works,
// flushes keep the log's texts, and once the directory is moved away text search starts
// anew.
TEST(TextRecoveryTest, ADamagedTextIndexLeavesTheRecordsUsable) {
  struct Damage {
    const char* name;
    std::function<void(const StoreWithTexts&)> apply;
  };
  const std::vector<Damage> damages = {
      {"bit flip in the postings",
       [](const StoreWithTexts& t) {
         const fsys::path idx = t.segment_file(".idx");
         std::string bytes = read_file(idx);
         bytes[1] ^= 0x10;
         write_file(idx, bytes);
       }},
      {"truncated document store",
       [](const StoreWithTexts& t) {
         const fsys::path store = t.segment_file(".store");
         fsys::resize_file(store, fsys::file_size(store) - 7);
       }},
      {"missing positions file",
       [](const StoreWithTexts& t) { fsys::remove(t.segment_file(".pos")); }},
      {"meta.json edited",
       [](const StoreWithTexts& t) {
         std::string meta = read_file(t.text_dir() / "meta.json");
         const size_t at = meta.find("\"max_doc\": 3");
         ASSERT_NE(at, std::string::npos) << meta;
         meta.replace(at, 12, "\"max_doc\": 4");
         write_file(t.text_dir() / "meta.json", meta);
       }},
  };
  const std::vector<float> r1_vector = {1, 1, 0};
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    StoreWithTexts t;
    ASSERT_NO_FATAL_FAILURE(damage.apply(t));
    const std::string text_dir = t.text_dir().string();
    {
      VectorStore s = ok(VectorStore::open(t.path));
      ASSERT_NE(s.text_index_error(), nullptr);
      const std::string error = s.text_index_error()->message();
      EXPECT_TRUE(error.starts_with("Data corrupted")) << error;
      EXPECT_NE(error.find(text_dir), std::string::npos) << error;
      EXPECT_NE(error.find("moved away"), std::string::npos) << error;

      EXPECT_EQ(s.len(), 4u);
      ASSERT_TRUE(s.get("r1").has_value());
      EXPECT_EQ(s.get("r1")->vector, r1_vector);
      auto near = s.search_with_options_readonly(r1_vector, 1, nullptr, std::nullopt, std::nullopt);
      ASSERT_TRUE(near.has_value());
      EXPECT_EQ(testutil::result_ids(*near), std::vector<std::string>{"r1"});

      const auto expect_refused = [&error](const auto& result, const char* call) {
        ASSERT_FALSE(result.has_value()) << call;
        EXPECT_EQ(result.error().message(), error) << call;
      };
      expect_refused(s.search_text("shared", 5), "search_text");
      expect_refused(s.hybrid_search_with_rrf_k(r1_vector, "shared", 2, std::nullopt, std::nullopt),
                     "hybrid search");
      expect_refused(write_text(s, "r4"), "set with a text");
      expect_refused(s.enable_text_search_with_config(std::nullopt), "enable_text_search");
      EXPECT_FALSE(s.contains("r4"));

      ASSERT_TRUE(s.set("plain", {0, 0, 1}, json{{"k", 1}}).has_value());
      ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r2"}).value(), 1u);
      const uint64_t log_size = s.mutable_storage()->wal().logical_size();
      auto flushed = s.flush();
      ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
      // r3's text is in the log only.
      EXPECT_EQ(s.mutable_storage()->wal().logical_size(), log_size);
    }
    {
      VectorStore s = ok(VectorStore::open(t.path));
      EXPECT_NE(s.text_index_error(), nullptr);
      EXPECT_TRUE(s.contains("plain"));
      EXPECT_FALSE(s.contains("r2"));
    }
    fsys::remove_all(text_dir);
    VectorStore s = ok(VectorStore::open(t.path));
    EXPECT_EQ(s.text_index_error(), nullptr);
    ASSERT_TRUE(s.enable_text_search_with_config(std::nullopt).has_value());
    ASSERT_TRUE(write_text(s, "r4").has_value());
    ASSERT_TRUE(s.flush().has_value());
    expect_found_once(s, {"r4"});
    EXPECT_EQ(s.len(), 5u);
    EXPECT_EQ(s.get("r1")->vector, r1_vector);
  }
}

// A text index that fails to open only for a while (a file moved away and back) gets the
// log's texts back at the next opening: the flushes in between left them in the log.
TEST(TextRecoveryTest, TheLogKeepsItsTextsForAnIndexThatOpensAgain) {
  StoreWithTexts t;
  const fsys::path pos = t.segment_file(".pos");
  fsys::rename(pos, t.dir.file("pos.away"));
  {
    VectorStore s = ok(VectorStore::open(t.path));
    ASSERT_NE(s.text_index_error(), nullptr);
    ASSERT_TRUE(s.set("plain", {0, 0, 1}, json{{"k", 1}}).has_value());
    ASSERT_TRUE(s.flush().has_value());
  }
  fsys::rename(t.dir.file("pos.away"), pos);
  VectorStore s = ok(VectorStore::open(t.path));
  ASSERT_EQ(s.text_index_error(), nullptr);
  ASSERT_TRUE(s.flush().has_value());
  expect_found_once(s, {"r0", "r1", "r2", "r3"});
  EXPECT_TRUE(s.contains("plain"));
}

// Fails every read of "meta.json" while its switch is on, with "too many open files"; the
// first failure turns the switch off. Its clones share the switch.
class FileTableFull final : public brennox::testing::ForwardingDirectory {
 public:
  FileTableFull(std::unique_ptr<brennox::directory::Directory> inner,
                std::shared_ptr<std::atomic<bool>> armed)
      : ForwardingDirectory(std::move(inner)), armed_(std::move(armed)) {}

  std::unique_ptr<brennox::directory::Directory> box_clone() const override {
    return std::make_unique<FileTableFull>(inner().box_clone(), armed_);
  }
  brennox::directory::Result<std::vector<uint8_t>, brennox::error::OpenReadError> atomic_read(
      const brennox::directory::Path& p) const override {
    if (p == "meta.json" && armed_->exchange(false)) {
      return unexpected(
          brennox::error::OpenReadError::wrap_io_error(IoError::from_errno(EMFILE, "open"), p));
    }
    return inner().atomic_read(p);
  }

 private:
  std::shared_ptr<std::atomic<bool>> armed_;
};

// While the text index does not open (damaged files later put back, or too many open files
// for one opening), deleting a record and replacing one without a text are kept in the log,
// whatever the flushes in between do, and the next opening that has the index drops both old
// texts: text search, get and delete agree again.
TEST(TextRecoveryTest, TextDropsWhileTheIndexIsAwayReachItWhenItOpens) {
  struct Away {
    const char* name;
    bool damage;  // else the index fails for a cause that passes
    // Makes the index fail to open; returns what puts it back. Sets `wrap` for the opening.
    std::function<std::function<void()>(const fsys::path& text_dir, text::DirectoryWrapper& wrap)>
        apply;
  };
  const auto segment_file = [](const fsys::path& text_dir, const std::string& ext) {
    const json meta = json::parse(read_file(text_dir / "meta.json"));
    EXPECT_EQ(meta["segments"].size(), 1u) << meta.dump();
    std::string id = meta["segments"][0]["segment_id"].get<std::string>();
    std::erase(id, '-');
    return text_dir / (id + ext);
  };
  const std::vector<Away> cases = {
      {"postings damaged, then restored", true,
       [&](const fsys::path& text_dir, text::DirectoryWrapper&) -> std::function<void()> {
         const fsys::path idx = segment_file(text_dir, ".idx");
         const std::string sound = read_file(idx);
         std::string bytes = sound;
         bytes[1] ^= 0x10;
         write_file(idx, bytes);
         return [idx, sound] { write_file(idx, sound); };
       }},
      {"positions file moved away and back", true,
       [&](const fsys::path& text_dir, text::DirectoryWrapper&) -> std::function<void()> {
         const fsys::path pos = segment_file(text_dir, ".pos");
         const fsys::path away = text_dir.parent_path().parent_path() / "pos.away";
         fsys::rename(pos, away);
         return [pos, away] { fsys::rename(away, pos); };
       }},
      {"too many open files once", false,
       [](const fsys::path&, text::DirectoryWrapper& wrap) -> std::function<void()> {
         auto armed = std::make_shared<std::atomic<bool>>(true);
         wrap = [armed](std::unique_ptr<brennox::directory::Directory> inner)
             -> std::unique_ptr<brennox::directory::Directory> {
           return std::make_unique<FileTableFull>(std::move(inner), armed);
         };
         return [] {};
       }},
  };
  for (const Away& away : cases) {
    SCOPED_TRACE(away.name);
    testing::TempDir dir;
    const std::string path = dir.file("db").string();
    const fsys::path text_dir = kova::database_paths(path).text_index;
    {
      // Every text committed and the log emptied: the opening replays no text.
      VectorStore s = ok(VectorStore::open_with_options(path, dims_options(3)));
      ASSERT_TRUE(s.enable_text_search_with_config(15).has_value());
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(write_text(s, fmt::format("r{}", i), static_cast<float>(i)).has_value());
      }
      ASSERT_TRUE(s.flush().has_value());
    }
    text::DirectoryWrapper wrap;
    const std::function<void()> put_back = away.apply(text_dir, wrap);
    const std::vector<float> r2_vector = {2, 2, 0};
    {
      VectorStore s = ok(VectorStore::open(path, nullptr, wrap));
      ASSERT_NE(s.text_index_error(), nullptr);
      const std::string error = s.text_index_error()->message();
      EXPECT_NE(error.find(text_dir.string()), std::string::npos) << error;
      EXPECT_EQ(error.find("moved away") != std::string::npos, away.damage) << error;
      EXPECT_EQ(error.find("next opening") != std::string::npos, !away.damage) << error;
      ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r1"}).value(), 1u);
      ASSERT_TRUE(s.set("r2", r2_vector, json{{"k", 2}}).has_value());
      ASSERT_TRUE(s.flush().has_value());
      // A text written meanwhile is refused; a merged record brings the copy of its text.
      const auto updated = s.update_with_text("r0", std::nullopt, std::nullopt, "other words");
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().message(), error);
      VectorStore source = testutil::build(dims_options(3));
      ASSERT_TRUE(source.set("m", {3, 3, 0}, json{{"text", "shared tokm"}}).has_value());
      ASSERT_EQ(s.merge_from(source).value(), 1u);
      ASSERT_TRUE(s.set("plain", {0, 0, 1}, json{{"k", 3}}).has_value());
      ASSERT_TRUE(s.flush().has_value());
    }
    put_back();
    for (int opening = 0; opening < 2; ++opening) {
      SCOPED_TRACE(fmt::format("opening {} with the index", opening));
      VectorStore s = ok(VectorStore::open(path));
      ASSERT_EQ(s.text_index_error(), nullptr);
      // A text search of the module commits first, as this flush does.
      ASSERT_TRUE(s.flush().has_value());
      expect_found_once(s, {"m", "r0", "r3"}, {"r1", "r2"});
      EXPECT_FALSE(s.get("r1").has_value());
      EXPECT_EQ(s.delete_batch(std::vector<std::string>{"r1"}).value(), 0u);
      ASSERT_TRUE(s.get("r2").has_value());
      EXPECT_EQ(s.get("r2")->vector, r2_vector);
      EXPECT_TRUE(s.contains("plain"));
    }
  }
}

}  // namespace
}  // namespace kovadb::store
