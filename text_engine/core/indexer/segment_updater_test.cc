/*
 * Checks the pieces that take a finished segment to a commit: the job thread, the registers of
 * committed and uncommitted segments, and the updater that runs scheduled work over an index. The
 * indexes live in RAM directories. Results of scheduled calls come back through futures, so a test
 * waits on one before it looks at the index. Where order matters, a test holds the worker on a
 * promise or lets a destructor join it rather than relying on timing.
 */
#include "text_engine/core/indexer/segment_updater.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/thread_name.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/indexer/index_writer_test_util.h"
#include "text_engine/core/indexer/segment_writer.h"

namespace brennox::indexer {
namespace {

using testing::create_index;
using testing::make_doc;
using testing::meta_json;

// Job 50 is followed by one that throws, so jobs 51 to 99 and the name job reach the vector and
// string only if the thread outlives the exception. The handler counts that one exception.
TEST(ThreadPoolTest, RunsJobsInOrderOnNamedThreadsAndSurvivesThrowingJobs) {
  std::vector<int> order;
  std::string name;
  std::atomic<int> handled{0};
  {
    // With one thread, `order` and `name` need no lock: one thread writes them, and the test reads
    // them after the join. A second thread would make the order unpredictable and the push_back a
    // data race.
    ThreadPool pool(
        1, [](size_t i) { return "pool_thread_" + std::to_string(i); },
        [&] { handled.fetch_add(1); });
    for (int i = 0; i < 100; ++i) {
      pool.execute([&order, i] { order.push_back(i); });
      if (i == 50) pool.execute([] { throw std::runtime_error("job failed"); });
    }
    pool.execute([&] { name = common::current_thread_name(); });
  }  // the destructor runs what is queued, then joins
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(name, "pool_thread_0");
  EXPECT_EQ(handled.load(), 1);
}

// A thread cannot join itself, so a pool destroyed from its own job has to let that thread go
// instead of waiting for it.
TEST(ThreadPoolTest, LastOwnerReleasedInsideAJobDetachesThatThread) {
  // The extra shared_ptr lets the job's closure hold the pool and empty the inner unique_ptr while
  // it runs.
  auto pool = std::make_shared<std::unique_ptr<ThreadPool>>(
      std::make_unique<ThreadPool>(1, [](size_t) { return std::string("self_release"); }));
  std::promise<void> ran;
  ThreadPool* raw = pool->get();
  raw->execute([pool, &ran]() mutable {
    pool->reset();  // destroys the pool from its own thread
    ran.set_value();
  });
  pool.reset();
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // There is nothing left to join, so the test polls until no thread carries the name.
  EXPECT_TRUE(directory::testing::eventually(
      [] { return directory::testing::count_threads_named("self_release") == 0; }));
}

// Each call draws a new random id, so two metas from here stand for different segments even with
// equal document counts.
index::SegmentMeta meta_of(const index::Index& idx, uint32_t max_doc) {
  return idx.new_segment_meta(index::SegmentId::generate_random(), max_doc);
}

TEST(SegmentManagerTest, RegistersAndMergeBookkeeping) {
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  DeleteQueue queue;
  SegmentManager manager;
  index::SegmentMeta a = meta_of(idx, 3);
  index::SegmentMeta b = meta_of(idx, 5);
  manager.add_segment(SegmentEntry{a, queue.cursor(), std::nullopt});
  // Same id as `a` but 4 documents instead of 3: the entry is replaced, not added, so the count
  // stays at 1.
  manager.add_segment(SegmentEntry{idx.new_segment_meta(a.id(), 4), queue.cursor(), std::nullopt});
  EXPECT_EQ(manager.num_uncommitted(), 1u);
  EXPECT_EQ(manager.segment_entries().front().meta.max_doc(), 4u);  // the later entry won

  // Committing moves `a` out of the uncommitted register, which is why adding `b` afterwards gives
  // one entry in each.
  manager.commit(manager.segment_entries());
  manager.add_segment(SegmentEntry{b, queue.cursor(), std::nullopt});
  EXPECT_EQ(manager.num_committed(), 1u);
  EXPECT_EQ(manager.num_uncommitted(), 1u);
  // The ids passed in are the ones to leave out, as for segments already being merged. Without
  // `b`, only the committed `a` remains.
  auto [committed, uncommitted] = manager.get_mergeable_segments({b.id()});
  EXPECT_EQ(committed.size(), 1u);
  EXPECT_TRUE(uncommitted.empty());

  // `a` is committed and `b` is not. A merge must take its inputs from one register, so the mix is
  // refused, while `b` alone is accepted below.
  auto spread = manager.start_merge({a.id(), b.id()});
  ASSERT_FALSE(spread.has_value());
  EXPECT_EQ(spread.error().display(),
            "An invalid argument was passed: 'Merge operation sent for segments that are not "
            "all uncommitted or committed.'");
  ASSERT_TRUE(manager.start_merge({b.id()}).has_value());
  index::SegmentMeta merged = meta_of(idx, 5);
  // The merged entry takes the place of `b` in the register where `b` was found, and the returned
  // status names that register.
  EXPECT_EQ(manager.end_merge({b.id()}, SegmentEntry{merged, queue.cursor(), std::nullopt}).value(),
            SegmentsStatus::kUncommitted);
  auto gone = manager.end_merge({b.id()}, std::nullopt);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "An invalid argument was passed: 'The segments that were merged could not be found in "
            "the SegmentManager. This is not necessarily a bug, and can happen after a rollback "
            "for instance.'");

  // Entries without alive documents leave the committed register at the next save.
  manager.commit({SegmentEntry{meta_of(idx, 0), queue.cursor(), std::nullopt},
                  SegmentEntry{meta_of(idx, 2).with_deletes(2, 7), queue.cursor(), std::nullopt},
                  SegmentEntry{meta_of(idx, 2), queue.cursor(), std::nullopt}});
  // Alive documents are 0, then 2 - 2 = 0, then 2, so only the third entry is left.
  EXPECT_EQ(manager.committed_segment_metas().size(), 1u);
}

TEST(SegmentUpdaterTest, KilledUpdaterRefusesJobsAndQueuedCommitWritesNothing) {
  testing::Watchdog watchdog;
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(idx, Stamper(0), queue.cursor()).value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the updater so that the commit scheduled next is still waiting when the kill comes.
  auto blocker = updater.schedule_task<void>([released]() -> error::Result<void> {
    released.wait();
    return {};
  });
  const std::string before = meta_json(idx);
  auto queued = updater.schedule_commit(5, std::nullopt);
  // The kill must precede the release. The other way round, the commit could run on a live updater
  // and change meta.json.
  updater.kill();
  release.set_value();
  ASSERT_TRUE(std::move(blocker).wait().has_value());
  EXPECT_EQ(std::move(queued).wait().value(), 5u);  // it ran, but wrote no meta.json
  EXPECT_EQ(meta_json(idx), before);

  // Work scheduled after the kill fails with an error from its future, unlike the commit queued
  // before it, which still yields its opstamp.
  for (auto refused :
       {updater.schedule_commit(6, std::nullopt).wait().error(),
        updater.schedule_add_segment(SegmentEntry{meta_of(idx, 1), queue.cursor(), std::nullopt})
            .wait()
            .error()}) {
    EXPECT_EQ(refused.display(), "System error.'Segment updater killed'");
  }
}

TEST(SegmentUpdaterTest, CollectionKeepsTheFilesOfASegmentInProgress) {
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(idx, Stamper(0), queue.cursor()).value();
  // What a worker holds mid-segment: a new segment whose files are open and registered.
  index::Segment segment = idx.new_segment();
  auto writer = SegmentWriter::for_segment(20'000'000, segment).value();
  ASSERT_TRUE(writer.add_document(AddOperation{0, make_doc("a", "in progress")}));
  const std::vector<directory::Path> registered = idx.directory().managed_paths();
  ASSERT_GE(registered.size(), 7u);  // meta.json and the six component files

  // The updater has not been told of this segment yet, so this commit does not list it. Its files
  // must survive all the same, since the writer is still using them.
  ASSERT_TRUE(updater.schedule_commit(1, std::nullopt).wait().has_value());
  EXPECT_EQ(idx.directory().managed_paths().size(), registered.size());
  for (const directory::Path& p : registered) EXPECT_TRUE(idx.directory().exists(p).value()) << p;

  // Handed over, it is committed with its files.
  ASSERT_TRUE(std::move(writer).finish_segment().has_value());
  // The entry handed to the updater carries this count; the one document was added through the
  // writer, not through `segment`.
  segment = segment.with_document_count(1);
  segment.meta().set_keep_temp_store_file(false);
  ASSERT_TRUE(
      updater.schedule_add_segment(SegmentEntry{segment.meta(), queue.cursor(), std::nullopt})
          .wait()
          .has_value());
  ASSERT_TRUE(updater.schedule_commit(2, std::nullopt).wait().has_value());
  EXPECT_EQ(testing::live_documents(idx).size(), 1u);
  EXPECT_EQ(updater.load_meta()->opstamp, 2u);
  const auto files = updater.list_files();
  EXPECT_TRUE(files.contains(index::meta_filepath()));
  // The delete file's path is listed although nothing was deleted here, so a path in this list
  // does not prove that the file exists.
  EXPECT_TRUE(files.contains(segment.meta().relative_path(index::SegmentFileKind::kDelete)));
  EXPECT_FALSE(files.contains(segment.meta().relative_path(index::SegmentFileKind::kTempStore)));
}

}  // namespace
}  // namespace brennox::indexer
