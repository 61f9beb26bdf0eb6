// SegmentUpdater: the one place where the set of segments of an index changes. It keeps the
// segment registers, takes the finished segments of the indexing workers, commits (applies
// pending deletes, writes meta.json, collects unused files) and starts and ends merges. Every
// register change, save of meta.json and garbage collection runs as a job on its single
// "segment_updater" thread, in submission order; merges run on four "merge_thread_{i}" threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/core/core/future_result.h"
#include "text_engine/core/directory/managed_directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/indexer/merge_policy.h"
#include "text_engine/core/indexer/segment_entry.h"
#include "text_engine/core/indexer/segment_manager.h"
#include "text_engine/core/indexer/stamper.h"
#include "text_engine/core/indexer/thread_pool.h"

namespace brennox::indexer {

// Defined by the merge scheduling (merge_scheduling.cc and its headers).
class MergeOperation;
struct MergeOperationInventory;
std::shared_ptr<MergeOperationInventory> make_merge_operation_inventory();

// What a job that ends without sending its result gives its waiter (inside a SystemError).
inline constexpr char kSegmentUpdaterFutureFailure[] =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr char kSegmentUpdaterKilled[] = "Segment updater killed";

// The state every SegmentUpdater handle shares. The pools are declared last, so they stop
// first when the state goes (their threads are idle then: every job holds a handle).
struct InnerSegmentUpdater {
  InnerSegmentUpdater(index::Index the_index, Stamper the_stamper,
                      std::vector<index::SegmentMeta> committed_metas, const DeleteCursor& cursor)
      : index(std::move(the_index)),
        segment_manager(std::move(committed_metas), cursor),
        stamper(std::move(the_stamper)) {}

  mutable std::shared_mutex active_index_meta_mutex;
  // What meta.json holds (read at creation, then as last written by this updater). Guarded by
  // active_index_meta_mutex; holders keep the value they took.
  std::shared_ptr<const index::IndexMeta> active_index_meta;
  const index::Index index;
  SegmentManager segment_manager;
  mutable std::shared_mutex merge_policy_mutex;
  std::shared_ptr<const MergePolicy> merge_policy;  // guarded by merge_policy_mutex
  std::atomic<bool> killed{false};
  // Set when a merge ended after the kill, whatever its outcome: the files it wrote wait for a
  // collection.
  std::atomic<bool> merge_abandoned{false};
  const Stamper stamper;
  std::shared_ptr<MergeOperationInventory> merge_operations;
  std::unique_ptr<ThreadPool> merge_thread_pool;  // 4 threads "merge_thread_{i}"
  std::unique_ptr<ThreadPool> pool;               // 1 thread "segment_updater"
};

// A cheap shared handle; copies share one InnerSegmentUpdater, which lives until the last
// handle (the writer's, a queued job's, a merge's) is released. Thread-safe.
class SegmentUpdater {
 public:
  // Loads meta.json into the committed register (each entry with a copy of `delete_cursor`),
  // starts both pools and reads meta.json again as the active metadata. Errors: the load's
  // own; SystemError "Failed to spawn segment updater thread" / "Failed to spawn segment
  // merging thread".
  static error::Result<SegmentUpdater> create(index::Index index, Stamper stamper,
                                              const DeleteCursor& delete_cursor);

  // Runs `task` (returning error::Result<T>) on the "segment_updater" thread after every job
  // submitted before it. Refused at once with SystemError "Segment updater killed" once the
  // updater is killed. A task that throws kills the updater and its waiter gets SystemError
  // kSegmentUpdaterFutureFailure: a broken invariant in the middle of a register change must
  // not be followed by writes of meta.json from half-changed registers.
  template <typename T, typename F>
  core::FutureResult<T> schedule_task(F task) const;

  // Registers `entry` as uncommitted, then considers merges.
  core::FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // The commit job: advances the deletes of every entry to `opstamp` (the first error ends the
  // job and changes nothing), commits the entries, saves meta.json, collects unused files and
  // considers merges. Resolves to `opstamp`.
  core::FutureResult<Opstamp> schedule_commit(Opstamp opstamp,
                                              std::optional<std::string> payload) const;

  // Writes meta.json from the committed register (entries without alive documents dropped,
  // segments by max_doc descending, stable) and makes it the active metadata. Nothing when
  // killed. Runs on the updater thread.
  error::Result<void> save_metas(Opstamp opstamp, std::optional<std::string> payload) const;
  // The active metadata.
  std::shared_ptr<const index::IndexMeta> load_meta() const;
  // "meta.json" and every file of every segment record alive in the process.
  std::set<std::filesystem::path> list_files() const;

  // Merge scheduling hooks (merge_scheduling.cc). consider_merge_options runs on the updater
  // thread after an added segment, a commit and an ended merge.
  void consider_merge_options() const;
  core::FutureResult<std::optional<index::SegmentMeta>> start_merge(
      MergeOperation merge_operation) const;
  error::Result<std::optional<index::SegmentMeta>> end_merge(
      MergeOperation merge_operation, std::optional<SegmentEntry> merged_entry) const;

  // Queues a job on the merge pool (its exceptions are dropped there).
  void execute_merge_job(PoolJob job) const { inner_->merge_thread_pool->execute(std::move(job)); }
  // Blocks until no merge and no updater job is queued or running. For the writer's drop, after
  // kill(): a merge left running would outlive its writer, and at process exit it would run
  // while the process's static objects are destroyed. Running merges see the kill at their
  // next check and stop. REQUIRES: not on an engine thread.
  void wait_merging_threads() const {
    inner_->merge_thread_pool->wait_idle();
    inner_->pool->wait_idle();
    // A job running on the updater thread at kill() may have started one more merge.
    inner_->merge_thread_pool->wait_idle();
  }

  // Stores true into the killed flag (sequentially consistent); refuses every later job.
  void kill() const { inner_->killed.store(true, std::memory_order_seq_cst); }
  bool is_killed() const { return inner_->killed.load(std::memory_order_seq_cst); }

  const index::Index& index() const { return inner_->index; }
  const SegmentManager& segment_manager() const { return inner_->segment_manager; }
  SegmentManager& segment_manager() { return inner_->segment_manager; }
  const Stamper& stamper() const { return inner_->stamper; }
  std::shared_ptr<const MergePolicy> merge_policy() const;
  MergeOperationInventory& merge_operations() const { return *inner_->merge_operations; }
  const std::shared_ptr<InnerSegmentUpdater>& inner() const { return inner_; }

 private:
  explicit SegmentUpdater(std::shared_ptr<InnerSegmentUpdater> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<InnerSegmentUpdater> inner_;
};

// Deletes the managed files that list_files does not name (the directory's garbage
// collection, under the meta lock). Runs on the updater thread; its callers ignore the result.
error::Result<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& segment_updater);

// Registers the files a new segment's serializer is about to create as managed, all with one
// save of the managed set instead of one save (and sync) per file.
error::Result<void> register_new_segment_files(const index::Segment& segment);

template <typename T, typename F>
core::FutureResult<T> SegmentUpdater::schedule_task(F task) const {
  if (is_killed()) {
    return core::FutureResult<T>::failed(error::BrennoxError::system_error(kSegmentUpdaterKilled));
  }
  auto channel = core::FutureResult<T>::create(kSegmentUpdaterFutureFailure);
  inner_->pool->execute(
      [self = *this, task = std::move(task), sender = std::move(channel.second)]() mutable {
        try {
          error::Result<T> outcome = task();
          std::move(sender).send(std::move(outcome));
        } catch (...) {
          self.kill();
          // The sender goes unsent: the waiter learns that the job did not succeed.
          auto dropped = std::move(sender);
        }
      });
  return std::move(channel.first);
}

}  // namespace brennox::indexer
