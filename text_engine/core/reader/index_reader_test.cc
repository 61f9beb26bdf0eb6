#include "text_engine/core/reader/index_reader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/testing/fault_directory.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::reader {
namespace {

using error::ErrorKind;
using index::testing::FixtureDoc;

constexpr schema::Field kText(1);

std::vector<FixtureDoc> docs_with(const std::string& word, size_t n) {
  std::vector<FixtureDoc> docs;
  for (size_t i = 0; i < n; ++i) {
    docs.push_back(FixtureDoc::of({{0, "id" + std::to_string(i)}, {1, word}}));
  }
  return docs;
}

// Counts the alive matches of the search.
class CountCollector final : public collector::Collector<uint32_t, uint32_t> {
 public:
  query::Result<uint32_t> collect_segment(const query::Weight& weight, uint32_t,
                                          const index::SegmentReader& reader) const override {
    return weight.count(reader);
  }
  query::Result<uint32_t> merge_segment_results(std::vector<uint32_t> counts) const override {
    uint32_t total = 0;
    for (uint32_t c : counts) total += c;
    return total;
  }
};

uint32_t count_all(const core::Searcher& searcher) {
  return searcher.search(query::AllQuery(), CountCollector()).value();
}

// The meta lock can be taken at once (no creation holds it).
bool meta_lock_free(const index::Index& index) {
  return index.directory()
      .acquire_lock(directory::Lock{directory::META_LOCK.path, false})
      .has_value();
}

class IndexReaderTest : public ::testing::Test {
 protected:
  index::Index index_ = index::testing::ram_index(::brennox::testing::system_text_schema());

  IndexReader manual_reader() {
    auto reader = index_.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }
};

TEST_F(IndexReaderTest, EmptyIndexAndReloadWithoutChange) {
  IndexReader reader = manual_reader();
  core::Searcher first = reader.searcher();
  EXPECT_TRUE(first.segment_readers().empty());
  EXPECT_EQ(first.total_num_docs().value(), 0u);
  EXPECT_EQ(first.total_num_tokens(kText).value(), 0u);
  EXPECT_EQ(first.doc_freq(schema::Term::from_field_u64(schema::Field(7), 3)).value(), 0u);
  EXPECT_EQ(count_all(first), 0u);
  EXPECT_EQ(first.generation().generation_id, 0u);

  ASSERT_TRUE(reader.reload());
  core::Searcher second = reader.searcher();
  EXPECT_EQ(second.generation().generation_id, 1u);
  EXPECT_NE(first.inner(), second.inner());
  EXPECT_EQ(reader.inner()->inventory().num_alive(), 2u);
}

TEST_F(IndexReaderTest, ManualReaderSeesACommitOnlyAfterReload) {
  IndexReader reader = manual_reader();
  auto a = index::testing::write_segment(index_, docs_with("apple", 3));
  index::testing::commit(index_, {a});
  core::Searcher before = reader.searcher();
  EXPECT_EQ(count_all(before), 0u);
  ASSERT_TRUE(reader.reload());
  core::Searcher after = reader.searcher();
  EXPECT_EQ(count_all(after), 3u);
  EXPECT_EQ(count_all(before), 0u);  // an old searcher keeps its view

  // Two searchers of one meta.json: the same segments, different generations.
  ASSERT_TRUE(reader.reload());
  core::Searcher again = reader.searcher();
  EXPECT_EQ(again.generation().segments, after.generation().segments);
  EXPECT_NE(again.generation().generation_id, after.generation().generation_id);

  // The old searcher's state goes with its last holder.
  std::weak_ptr<const core::SearcherInner> old = before.inner();
  before = after;
  EXPECT_TRUE(old.expired());
}

TEST_F(IndexReaderTest, FailedReloadsKeepTheSearcherAndFreeTheLock) {
  IndexReader reader = manual_reader();
  auto good = index::testing::write_segment(index_, docs_with("apple", 2));
  index::testing::commit(index_, {good});
  ASSERT_TRUE(reader.reload());
  const uint64_t generation = reader.searcher().generation().generation_id;

  // A segment named in meta.json whose files are missing: the open error, before a generation
  // is drawn.
  auto ghost = index_.new_segment_meta(index::SegmentId::generate_random(), 4);
  index::testing::commit(index_, {good, ghost}, 2);
  auto missing = reader.reload();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kOpenReadError);
  EXPECT_TRUE(meta_lock_free(index_));
  EXPECT_EQ(count_all(reader.searcher()), 2u);

  // A document store shorter than its trailer fails after every segment reader opened: IoError,
  // lock released, a generation id spent.
  index::testing::SegmentOptions no_store;
  no_store.write_store_file = false;
  auto broken = index::testing::write_segment(index_, docs_with("pear", 1), no_store);
  {
    auto store = index_.segment(broken).open_write(index::SegmentFileKind::kStore);
    ASSERT_TRUE((*store)->write_all(std::vector<uint8_t>(5, 0)));
    ASSERT_TRUE((*store)->terminate_ref());
  }
  index::testing::commit(index_, {good, broken}, 3);
  auto bad_store = reader.reload();
  ASSERT_FALSE(bad_store);
  EXPECT_EQ(bad_store.error().kind(), ErrorKind::kIoError);
  EXPECT_TRUE(meta_lock_free(index_));
  EXPECT_EQ(reader.searcher().generation().generation_id, generation);

  index::testing::commit(index_, {good}, 4);
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher().generation().generation_id, generation + 2);

  // No reader exists when the first searcher cannot be built.
  index::testing::commit(index_, {ghost}, 5);
  auto none = index_.reader_builder().try_into();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::kOpenReadError);
}

TEST_F(IndexReaderTest, SchemaOfTheIndexHandleWins) {
  IndexReader reader = manual_reader();
  index::IndexMeta metas;
  schema::SchemaBuilder other;
  other.add_field(schema::FieldEntry("other", schema::FieldType::str(schema::TextOptions())));
  metas.schema = std::move(other).build();
  ASSERT_TRUE(indexer::segment_updater::save_metas(metas, index_.directory()));
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher().schema(), ::brennox::testing::system_text_schema());
}

TEST_F(IndexReaderTest, WatchingReaderReloadsAfterCommitsUntilDropped) {
  auto reader = index_.reader_builder().try_into();
  ASSERT_TRUE(reader);
  auto a = index::testing::write_segment(index_, docs_with("apple", 2));
  index::testing::commit(index_, {a});
  EXPECT_TRUE(directory::testing::eventually(
      [&] { return reader->searcher().segment_readers().size() == 1; }));

  std::weak_ptr<InnerIndexReader> state = reader->inner();
  *reader = std::move(*index_.reader_builder().reload_policy(ReloadPolicy::kManual).try_into());
  EXPECT_TRUE(directory::testing::eventually([&] { return state.expired(); }));
  // With the callback gone, a commit reaches the manual reader only through reload.
  auto b = index::testing::write_segment(index_, docs_with("pear", 1));
  index::testing::commit(index_, {a, b}, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader->searcher().segment_readers().size(), 1u);
}

TEST(IndexReaderOnDisk, ReloadsByItselfAfterAnExternalCommit) {
  kovadb::testing::TempDir tmp;
  index::IndexBuilder builder;
  builder.set_schema(::brennox::testing::system_text_schema());
  auto index = builder.create(directory::MmapDirectory::open(tmp.path()).value().box_clone());
  ASSERT_TRUE(index);
  auto reader = index->reader_builder().try_into();
  ASSERT_TRUE(reader) << reader.error().display();

  // Another handle on the same files, as another process would have.
  auto writer = index::Index::open(directory::MmapDirectory::open(tmp.path()).value().box_clone());
  ASSERT_TRUE(writer);
  auto a = index::testing::write_segment(*writer, docs_with("apple", 3));
  index::testing::commit(*writer, {a});
  const auto committed = std::chrono::steady_clock::now();
  ASSERT_TRUE(directory::testing::eventually([&] { return count_all(reader->searcher()) == 3; },
                                             std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - committed, std::chrono::milliseconds(1000));
}

// A gate that holds one reload of a watch callback after it opened its segments (and let go of
// the meta lock) and before it publishes: the first store read past the footer check, while
// armed, waits until released or 50 ms pass (so that a reader that orders its reloads is not
// blocked for good).
struct Gate {
  const std::thread::id test_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;

  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
    held = released = false;
  }
  void pass() {
    if (std::this_thread::get_id() == test_thread) return;
    std::unique_lock lock(mutex);
    if (!armed) return;
    armed = false;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return released; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2), [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Passes the gate on every read after the first two (the footer check).
class GatedHandle final : public common::FileHandle {
 public:
  GatedHandle(std::shared_ptr<const common::FileHandle> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  uint64_t len() const override { return inner_->len(); }
  std::string debug_string() const override { return inner_->debug_string(); }
  common::IoResult<common::SharedBytes> read_bytes(uint64_t from, uint64_t to) const override {
    if (reads_.fetch_add(1) >= 2) gate_->pass();
    return inner_->read_bytes(from, to);
  }

 private:
  std::shared_ptr<const common::FileHandle> inner_;
  std::shared_ptr<Gate> gate_;
  mutable std::atomic<int> reads_{0};
};

// A RamDirectory whose document stores read through the gate and whose locks retry every
// millisecond.
std::unique_ptr<::brennox::testing::FaultDirectory> gated_directory(std::shared_ptr<Gate> gate) {
  auto directory = std::make_unique<::brennox::testing::FaultDirectory>();
  directory->faults().wrap_reads_of(
      ".store", [gate](std::shared_ptr<const common::FileHandle> handle) {
        return std::make_shared<const GatedHandle>(std::move(handle), gate);
      });
  directory->faults().lock_by_exclusive_creation(std::chrono::milliseconds(1));
  return directory;
}

// An explicit reload after a commit, racing a reload that read the commit before and publishes
// late, must leave a searcher of the later commit published.
TEST(IndexReaderRace, ExplicitAndWatchedReloadsNeverPublishAnOlderCommit) {
  auto gate = std::make_shared<Gate>();
  index::IndexBuilder builder;
  builder.set_schema(::brennox::testing::system_text_schema());
  auto index = builder.create(gated_directory(gate));
  ASSERT_TRUE(index);
  auto reader = index->reader_builder().try_into();
  ASSERT_TRUE(reader);
  std::vector<index::SegmentMeta> segments;
  for (size_t round = 1; round <= 4; ++round) {
    gate->arm();
    segments.push_back(index::testing::write_segment(*index, docs_with("w", 1)));
    index::testing::commit(*index, segments, 2 * round);
    ASSERT_TRUE(gate->wait_held());  // the callback's reload read this commit and waits
    segments.push_back(index::testing::write_segment(*index, docs_with("w", 1)));
    index::testing::commit(*index, segments, 2 * round + 1);
    ASSERT_TRUE(reader->reload());
    gate->release();
    // Every searcher published from now on was built from the second commit or a later one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(reader->searcher().segment_readers().size(), segments.size()) << round;
    }
  }
}

TEST_F(IndexReaderTest, SearcherFromManyThreadsDuringReloads) {
  IndexReader reader = manual_reader();
  auto a = index::testing::write_segment(index_, docs_with("apple", 2));
  index::testing::commit(index_, {a});
  ASSERT_TRUE(reader.reload());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        core::Searcher s = reader.searcher();
        const uint64_t id = s.generation().generation_id;
        if (id < last || s.segment_readers().size() != 1) bad.fetch_add(1);
        last = id;
      }
    });
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(reader.reload());
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(reader.searcher().generation().generation_id, 31u);
}

TEST_F(IndexReaderTest, ThreadCachesLetGoOfDroppedReaders) {
  auto reader = std::make_unique<IndexReader>(manual_reader());
  std::weak_ptr<const core::SearcherInner> cached = reader->searcher().inner();
  EXPECT_FALSE(cached.expired());  // this thread's copy
  std::thread([r = std::move(reader)]() mutable { r.reset(); }).join();
  IndexReader other = manual_reader();
  (void)other.searcher();
  EXPECT_TRUE(cached.expired());
}

// A thread that runs the tasks it is given one at a time and idles in between, keeping its
// thread-local state.
class IdleThread {
 public:
  IdleThread() : thread_([this] { serve(); }) {}
  ~IdleThread() {
    run({});
    thread_.join();
  }
  IdleThread(const IdleThread&) = delete;
  IdleThread& operator=(const IdleThread&) = delete;

  // Runs `task` on the thread and waits for it; an empty task ends the thread.
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (bool more = true; more;) {
      changed_.wait(lock, [&] { return pending_; });
      more = static_cast<bool>(task_);
      if (more) task_();
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;  // guarded by mutex_
  bool pending_ = false;        // guarded by mutex_
  std::thread thread_;
};

// A thread that searched once and then idles keeps no searcher alive: a publication frees the
// searcher it replaced, and the reader's end frees its last one (and with it the index files).
TEST_F(IndexReaderTest, IdleThreadsKeepNoSearcherAlive) {
  auto reader = std::make_unique<IndexReader>(manual_reader());
  const core::SearcherGenerationInventory inventory = reader->inner()->inventory();
  IdleThread idle;
  idle.run([&] { EXPECT_EQ(count_all(reader->searcher()), 0u); });
  auto a = index::testing::write_segment(index_, docs_with("apple", 2));
  index::testing::commit(index_, {a});
  ASSERT_TRUE(reader->reload());
  EXPECT_EQ(inventory.num_alive(), 1u);
  idle.run([&] { EXPECT_EQ(count_all(reader->searcher()), 2u); });
  reader.reset();
  EXPECT_EQ(inventory.num_alive(), 0u);
}

class CountingWarmer final : public core::Warmer {
 public:
  error::Result<void> warm(const core::Searcher& searcher) override {
    warmed.fetch_add(1);
    if (fail) return kovadb::unexpected(error::BrennoxError::system_error("cold"));
    last_id.store(searcher.generation().generation_id);
    return {};
  }
  void garbage_collect(const std::vector<const core::SearcherGeneration*>& live) override {
    collected.fetch_add(1);
    live_count.store(live.size());
  }
  std::atomic<int> warmed{0};
  std::atomic<int> collected{0};
  std::atomic<size_t> live_count{0};
  std::atomic<uint64_t> last_id{0};
  bool fail = false;
};

TEST_F(IndexReaderTest, WarmersWarmEveryNewSearcherAndHearOfDeadGenerations) {
  // Without warmers no thread starts.
  core::WarmingState idle(1, {}, core::SearcherGenerationInventory());
  ASSERT_TRUE(idle.warm_new_searcher_generation(manual_reader().searcher()));
  EXPECT_FALSE(idle.gc_thread_started());

  auto warmers = std::vector<std::shared_ptr<CountingWarmer>>{std::make_shared<CountingWarmer>(),
                                                              std::make_shared<CountingWarmer>(),
                                                              std::make_shared<CountingWarmer>()};
  auto reader = index_.reader_builder()
                    .reload_policy(ReloadPolicy::kManual)
                    .warmers({warmers[0], warmers[1], warmers[2]})
                    .num_warming_threads(8)
                    .try_into();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->reload());
  for (const auto& w : warmers) {
    EXPECT_EQ(w->warmed.load(), 2);
    EXPECT_EQ(w->last_id.load(), 1u);
  }
  // Generation 0 died with the reload: the next GC tick tells the warmers still alive.
  warmers.pop_back();
  EXPECT_TRUE(directory::testing::eventually([&] { return warmers[0]->collected.load() == 1; },
                                             std::chrono::milliseconds(3000)));
  EXPECT_EQ(warmers[0]->live_count.load(), 1u);

  // A failing warmer fails the reload; the searcher stays.
  warmers[1]->fail = true;
  auto failed = reader->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().get_if<ErrorKind::kSystemError>(), "cold");
  EXPECT_EQ(reader->searcher().generation().generation_id, 1u);
}

}  // namespace
}  // namespace brennox::reader
