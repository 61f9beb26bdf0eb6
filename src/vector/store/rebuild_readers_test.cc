// Text and hybrid searches beside the rebuild that a deletion sets off: they run while the new
// vector index is built aside, and see the deletion whole.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;

// The locks of the Python binding: the writer lock, taken before the store lock by every
// exclusive hold and kept by a deletion through its rebuild, and the store lock.
struct StoreLocks {
  std::mutex writer;
  std::shared_mutex store;
};

// A text or hybrid search as the binding runs it: under a shared hold when no text waits for
// a commit; else, when a deletion commits beside the readers, after that commit (waited for
// without a hold); else after making the commit, under the exclusive hold.
template <typename Search>
auto search_committed(StoreLocks& locks, VectorStore& store, const Search& search) {
  while (true) {
    std::shared_ptr<TextCommitBeside> committing;
    {
      std::shared_lock reader(locks.store);
      if (!store.text_commit_pending()) return search(std::as_const(store));
      committing = store.text_commit_beside_readers();
    }
    if (committing == nullptr) break;
    committing->wait();
  }
  {
    std::lock_guard writer(locks.writer);
    std::unique_lock exclusive(locks.store);
    store.commit_text_index_for_search();
  }
  std::shared_lock reader(locks.store);
  return search(std::as_const(store));
}

// How many records of the deleted and of the kept ones a reader finds: by the word every
// text holds, by `id:` queries of a sample of each, and in a hybrid search that fuses every
// record of either side.
struct Seen {
  size_t gone_by_text = 0, kept_by_text = 0;
  size_t gone_by_id = 0, kept_by_id = 0;
  size_t gone_by_hybrid = 0, kept_by_hybrid = 0;
  bool failed = false;
};

std::string record_id(size_t i) { return fmt::format("r{}", i); }

// Every twentieth record's 9 first: 45 % of them, past the share that rebuilds the index.
bool deleted_by_the_call(size_t i) { return i % 20 < 9; }

Seen look(StoreLocks& locks, VectorStore& store, size_t n, const std::vector<float>& query) {
  std::string ids_query;
  for (size_t i = 0; i < 40; ++i) {
    ids_query += (i == 0 ? "id:" : " OR id:") + record_id(i * 7);
  }
  Seen seen;
  const auto count = [&](const Result<std::vector<HybridHit>, CoreError>& hits, size_t& gone,
                         size_t& kept) {
    if (!hits.has_value()) {
      seen.failed = true;
      return;
    }
    for (const HybridHit& hit : *hits) {
      ++(deleted_by_the_call(std::stoul(hit.id.substr(1))) ? gone : kept);
    }
  };
  count(search_committed(locks, store,
                         [&](const VectorStore& s) { return s.search_text("shared", 2 * n); }),
        seen.gone_by_text, seen.kept_by_text);
  count(search_committed(locks, store,
                         [&](const VectorStore& s) { return s.search_text(ids_query, 2 * n); }),
        seen.gone_by_id, seen.kept_by_id);
  count(search_committed(locks, store,
                         [&](const VectorStore& s) {
                           return s.hybrid_search_with_rrf_k(query, "shared", n, std::nullopt,
                                                             std::nullopt);
                         }),
        seen.gone_by_hybrid, seen.kept_by_hybrid);
  return seen;
}

// A reader saw every record before the call, or every kept one and no deleted one after it.
void expect_whole(const Seen& seen, size_t n, bool deleted, const std::string& when) {
  SCOPED_TRACE(when);
  const size_t gone = n / 20 * 9;  // n is a multiple of 20
  const size_t sampled_gone = 40 / 20 * 9;
  EXPECT_FALSE(seen.failed);
  EXPECT_EQ(seen.gone_by_text, deleted ? 0 : gone);
  EXPECT_EQ(seen.kept_by_text, n - gone);
  EXPECT_EQ(seen.gone_by_id, deleted ? 0 : sampled_gone);
  EXPECT_EQ(seen.kept_by_id, 40 - sampled_gone);
  EXPECT_EQ(seen.gone_by_hybrid, deleted ? 0 : gone);
  EXPECT_EQ(seen.kept_by_hybrid, n - gone);
}

// The deleting thread lets readers in, keeping the writer lock as the binding does: around
// the commit of its text drops, the build and the release of the old index. Inside each window
// other threads search while the deletion's hook holds its work back, and once the work has
// run. A vector search goes on beside the commit; a text search waits for the commit and then
// finishes beside the build. Every other search must finish within its window, which it
// cannot when it has a text commit to make first (the bounded wait reports that instead of
// hanging the test).
TEST(RebuildReadersTest, TextAndHybridSearchesGoOnBesideTheRebuildAndSeeTheDeletionWhole) {
  const size_t n = 2000;
  const auto vectors = testing::random_vectors(n, 4, 31);
  const std::vector<float> query = testing::random_vectors(1, 4, 32).front();
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    kovadb::testing::TempDir dir;
    std::optional<VectorStore> s;
    if (on_disk) {
      s.emplace(testutil::ok(
          VectorStore::open_with_options(dir.file("db").string(), testutil::dims_options(4))));
    } else {
      s.emplace(testutil::build_with_dims(4));
    }
    VectorStore& store = *s;
    ASSERT_TRUE(store.enable_text_search_with_config(std::nullopt).has_value());
    std::vector<Record> items;
    std::vector<std::optional<std::string>> texts;
    for (size_t i = 0; i < n; ++i) {
      items.push_back(testutil::item(record_id(i), vectors[i], json::object()));
      texts.emplace_back(fmt::format("shared word{}", i));
    }
    ASSERT_TRUE(store.set_batch_with_texts(std::move(items), texts).has_value());
    ASSERT_TRUE(store.ensure_index_ready().has_value());
    ASSERT_NE(store.vector_index(), nullptr);
    StoreLocks locks;
    expect_whole(look(locks, store, n, query), n, false, "before the call");

    std::unique_lock writer(locks.writer);
    std::unique_lock exclusive(locks.store);
    size_t windows = 0;
    size_t commit_windows = 0;
    // A search that waited for the deletion: it goes on once the locks are released.
    std::optional<std::future<Seen>> stuck;
    const auto finished = [&](std::future<Seen>& seen, const std::string& when) {
      if (seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
      ADD_FAILURE() << "a search " << when << " waited for the deletion";
      stuck = std::move(seen);
      return false;
    };
    const auto look_beside = [&](const std::string& when) {
      if (stuck.has_value()) return;
      auto seen = std::async(std::launch::async, [&] { return look(locks, store, n, query); });
      if (finished(seen, when)) expect_whole(seen.get(), n, true, when);
    };
    // The text search started beside the commit.
    std::optional<std::future<Seen>> after_commit;
    const VectorStore::ReadersBeside readers_beside = [&](const std::function<void()>& work) {
      ++windows;
      const bool commit = store.text_commit_beside_readers() != nullptr;
      exclusive.unlock();
      if (commit) {
        ++commit_windows;
        auto hits = std::async(std::launch::async, [&] {
          std::shared_lock reader(locks.store);
          return store.search_with_options_readonly(query, 10, nullptr, std::nullopt, std::nullopt);
        });
        if (hits.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          ADD_FAILURE() << "a vector search waited for the text commit";
        } else {
          const auto found = hits.get();
          EXPECT_EQ(found.has_value() ? found->size() : 0, 10u);
          for (const SearchResult& r : found.has_value() ? *found : SearchResults{}) {
            EXPECT_FALSE(deleted_by_the_call(std::stoul(r.id.substr(1)))) << r.id;
          }
        }
        after_commit = std::async(std::launch::async, [&] { return look(locks, store, n, query); });
        work();
        // Committed, but not yet given up: the store is not the reader's to search.
        EXPECT_NE(after_commit->wait_for(std::chrono::seconds(0)), std::future_status::ready);
      } else {
        if (after_commit.has_value() && !stuck.has_value() &&
            finished(*after_commit, "started beside the commit")) {
          expect_whole(after_commit->get(), n, true, "started beside the commit");
          after_commit.reset();
        }
        look_beside(fmt::format("in window {}, before its work", windows));
        work();
        look_beside(fmt::format("in window {}, after its work", windows));
      }
      exclusive.lock();
    };
    std::vector<std::string> gone;
    for (size_t i = 0; i < n; ++i) {
      if (deleted_by_the_call(i)) gone.push_back(record_id(i));
    }
    auto deleted = store.delete_batch(gone, readers_beside);
    exclusive.unlock();
    writer.unlock();
    if (stuck.has_value()) stuck->wait();
    if (after_commit.has_value()) after_commit->wait();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, gone.size());
    // The text commit, the build, then the release of the old index.
    EXPECT_EQ(commit_windows, 1u);
    EXPECT_EQ(windows, 3u);
    EXPECT_EQ(store.vector_index()->linked_count(), n - gone.size());
    expect_whole(look(locks, store, n, query), n, true, "after the call");
  }
}

}  // namespace
}  // namespace kovadb::store
