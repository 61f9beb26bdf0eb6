// A batch reaches the log whole or not at all: a batch the log refused, whose cut-back was
// refused too, and a batch cut short by a crash at any entry boundary never replay in part.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/bytes.h"
#include "src/kova/memory_file_system.h"
#include "src/kova/wal.h"
#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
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

// What a reader sees: every record, the count, and a filtered search answered by the
// metadata index.
struct Seen {
  std::map<std::string, std::pair<Vec, json>> records;
  uint64_t matching = 0;
  std::vector<std::string> filtered_hits;
  bool operator==(const Seen&) const = default;
};

Seen seen(const VectorStore& s) {
  const MetadataFilter filter = MetadataFilter::gte("n", 5);
  Seen out{contents(s), s.count_matching(filter), {}};
  auto found = s.search_with_options_readonly(vec(4242), 20, &filter, std::nullopt, std::nullopt);
  EXPECT_TRUE(found.has_value());
  if (found.has_value()) out.filtered_hits = testutil::result_ids(*found);
  return out;
}

// A persistent store in memory holding "r0".."r99" at checkpoint, and one single write in
// the log after it.
struct World {
  testing::TempDir dir;
  kova::MemoryFileSystem fs;
  const std::string path = dir.file("db").string();
  const std::string wal_path = path + ".wal";
  std::optional<VectorStore> store;

  void open() {
    store.emplace(ok(VectorStore::open_with_options(path, testutil::dims_options(kDims), &fs)));
    std::vector<Record> items;
    for (int i = 0; i < 100; ++i) {
      items.push_back(item("r" + std::to_string(i), vec(10 + i), json{{"n", i % 7}}));
    }
    ASSERT_TRUE(store->set_batch(std::move(items)).has_value());
    ASSERT_TRUE(store->flush().has_value());
    ASSERT_TRUE(store->set("single", vec(5), json{{"n", 6}}).has_value());
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(path, &fs)));
  }
};

// Replaces every record with n = 9 (the filter's range) and adds `fresh` new ones.
std::vector<Record> batch(int fresh) {
  std::vector<Record> items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(item("r" + std::to_string(i), vec(900 + i), json{{"n", 9}, {"refused", 1}}));
  }
  for (int i = 0; i < fresh; ++i) {
    items.push_back(item("new" + std::to_string(i), vec(2000 + i), json{{"n", 8}}));
  }
  return items;
}

// The log refuses one of the batch's writes (or every write from it on, or its sync) and every
// cut: the store undoes the batch but cannot take the log back. Neither a drop of the process
// nor a close whose checkpoint cannot cut the log may let the next opening replay any of the
// batch.
TEST(BatchLogTest, ARefusedBatchWhoseCutFailsNeverReplays) {
  struct Case {
    const char* name;
    bool sync;               // the batch's sync fails (all of its entries are written)
    bool later_writes_fail;  // the blanking of the refused entries fails as well
    bool close;              // a close (whose checkpoint fails) before the process ends
  };
  const Case cases[] = {{"one write fails, drop", false, false, false},
                        {"one write fails, close", false, false, true},
                        {"every write from one on fails, drop", false, true, false},
                        {"every write from one on fails, close", false, true, true},
                        {"the sync fails, drop", true, false, false},
                        {"the sync fails, close", true, false, true}};
  for (const Case& c : cases) {
    for (const uint64_t k : {0, 1, 7, 15}) {
      if (c.sync && k != 0) continue;
      SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(k));
      World w;
      ASSERT_NO_FATAL_FAILURE(w.open());
      const Seen before = seen(*w.store);
      if (c.sync) {
        w.fs.fail_after(kova::FsOp::kSync, 0);
      } else {
        w.fs.fail_after(kova::FsOp::kWrite, k, c.later_writes_fail);
      }
      w.fs.fail_after(kova::FsOp::kTruncate, 0, /*sticky=*/true);
      ASSERT_FALSE(w.store->set_batch(batch(1900)).has_value());
      EXPECT_TRUE(seen(*w.store) == before) << "live";
      if (c.close) {
        // Its checkpoint fails only on its own writes: once durable it has succeeded.
        EXPECT_EQ(w.store->flush().has_value(), !c.later_writes_fail);
      }
      w.reopen();
      EXPECT_TRUE(seen(*w.store) == before) << "after reopening";
      // The log takes writes again and keeps them.
      ASSERT_TRUE(w.store->set("after", vec(7), json{{"n", 5}}).has_value());
      w.reopen();
      EXPECT_TRUE(w.store->contains("after"));
      EXPECT_EQ(w.store->len(), before.records.size() + 1);
    }
  }
}

// Where each complete entry of the log ends.
std::vector<size_t> entry_ends(const std::vector<uint8_t>& log) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at + kova::kWalHeaderBytes <= log.size()) {
    at += kova::kWalHeaderBytes + load_le<uint32_t>(log.data() + at + 12);
    ends.push_back(at);
  }
  return ends;
}

// A crash leaves any prefix of a batch's entries in the log: the opening replays all of the
// batch or none of it, and a write after that opening replays as well.
TEST(BatchLogTest, ABatchCutAtEveryEntryBoundaryReplaysAllOrNothing) {
  World w;
  ASSERT_NO_FATAL_FAILURE(w.open());
  const Seen before = seen(*w.store);
  const size_t log_before = w.fs.contents(w.wal_path)->size();
  ASSERT_TRUE(w.store->set_batch(batch(20)).has_value());
  const Seen after = seen(*w.store);
  kill_process(w.fs, w.store);
  const std::vector<uint8_t> log = *w.fs.contents(w.wal_path);
  const std::vector<size_t> ends = entry_ends(log);
  size_t cuts = 0;
  for (size_t end : ends) {
    if (end < log_before) continue;
    SCOPED_TRACE("log cut at byte " + std::to_string(end) + " of " + std::to_string(log.size()));
    ++cuts;
    w.fs.set_contents(w.wal_path, std::vector<uint8_t>(log.begin(), log.begin() + end));
    w.store.emplace(ok(VectorStore::open(w.path, &w.fs)));
    const Seen reopened = seen(*w.store);
    EXPECT_TRUE(reopened == (end == log.size() ? after : before));
    ASSERT_TRUE(w.store->set("later", vec(8), json{{"n", 5}}).has_value());
    w.reopen();
    EXPECT_TRUE(w.store->contains("later"));
    EXPECT_EQ(w.store->contains("new0"), end == log.size());
    kill_process(w.fs, w.store);
  }
  // The marker of the batch, its 120 entries.
  EXPECT_EQ(cuts, 1 + 1 + 120);
}

}  // namespace
}  // namespace kovadb::store
