/*
 * Changes the segment set of an index through jobs on one updater thread; each job holds a copy of
 * the handle, which keeps the shared state alive until it ends. A commit advances the deletes,
 * updates the segment manager, writes meta.json, publishes the same metadata in memory, and then
 * collects files and considers merges. The active metadata and the merge policy are each read
 * under a lock of their own.
 */
#include "text_engine/core/indexer/segment_updater.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "text_engine/core/indexer/apply_deletes.h"
#include "text_engine/core/indexer/save_metas.h"

namespace brennox::indexer {

error::Result<SegmentUpdater> SegmentUpdater::create(index::Index index, Stamper stamper,
                                                     const DeleteCursor& delete_cursor) {
  // The segments of this first load are moved into the segment manager below, so `metas` is no
  // longer complete afterwards.
  KOVA_ASSIGN_OR_RETURN(index::IndexMeta metas, index.load_metas());
  auto inner = std::make_shared<InnerSegmentUpdater>(index, std::move(stamper),
                                                     std::move(metas.segments), delete_cursor);
  try {
    inner->pool =
        std::make_unique<ThreadPool>(1, [](size_t) { return std::string("segment_updater"); });
  } catch (const std::system_error&) {
    return kovadb::unexpected(
        error::BrennoxError::system_error("Failed to spawn segment updater thread"));
  }
  try {
    // The merge pool's handler drops whatever a merge throws: merges report to no one.
    inner->merge_thread_pool = std::make_unique<ThreadPool>(
        4, [](size_t i) { return fmt::format("merge_thread_{}", i); }, [] {});
  } catch (const std::system_error&) {
    // The updater thread is already running at this point and is stopped before the error is
    // returned.
    inner->pool.reset();
    return kovadb::unexpected(
        error::BrennoxError::system_error("Failed to spawn segment merging thread"));
  }
  // Read a second time because the first copy gave its segments away; this one becomes the active
  // metadata.
  auto active = index.load_metas();
  if (!active.has_value()) {
    inner->merge_thread_pool.reset();
    inner->pool.reset();
    return kovadb::unexpected(std::move(active.error()));
  }
  inner->active_index_meta = std::make_shared<const index::IndexMeta>(std::move(*active));
  inner->merge_policy = std::make_shared<const LogMergePolicy>();
  inner->merge_operations = make_merge_operation_inventory();
  return SegmentUpdater(std::move(inner));
}

core::FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>(
      [self = *this, entry = std::move(entry)]() mutable -> error::Result<void> {
        self.inner_->segment_manager.add_segment(std::move(entry));
        self.consider_merge_options();
        return {};
      });
}

core::FutureResult<Opstamp> SegmentUpdater::schedule_commit(
    Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>(
      [self = *this, opstamp, payload = std::move(payload)]() mutable -> error::Result<Opstamp> {
        std::vector<SegmentEntry> entries = self.inner_->segment_manager.segment_entries();
        for (SegmentEntry& entry : entries) {
          index::Segment segment = self.index().segment(entry.meta);
          // The first failure drops every advanced entry: the registers and meta.json stay as
          // they were (deletes files already written are left to a later collection).
          KOVA_TRY(advance_deletes(segment, entry, opstamp));
        }
        // Must come before the save, which builds meta.json from the committed register.
        self.inner_->segment_manager.commit(std::move(entries));
        // A failed save ends the job here, so this job deletes no files while meta.json may still
        // name them.
        KOVA_TRY(self.save_metas(opstamp, std::move(payload)));
        (void)garbage_collect_files(self);
        self.consider_merge_options();
        return opstamp;
      });
}

error::Result<void> SegmentUpdater::save_metas(Opstamp opstamp,
                                               std::optional<std::string> payload) const {
  // A killed updater writes nothing and still returns success, so success alone does not tell the
  // caller that meta.json changed.
  if (is_killed()) return {};
  std::vector<index::SegmentMeta> segments = inner_->segment_manager.committed_segment_metas();
  // Segments of equal size keep their register order: sizes 10, 50, 10 become 50 and then the two
  // tens as they stood.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
                     return a.max_doc() > b.max_doc();
                   });
  auto metas = std::make_shared<index::IndexMeta>();
  metas->index_settings = index().settings();
  metas->segments = std::move(segments);
  metas->schema = index().schema();
  metas->opstamp = opstamp;
  metas->payload = std::move(payload);
  // The file is written before the lock is taken. A failure leaves the active metadata as it was,
  // and readers do not wait for the disk.
  KOVA_TRY(segment_updater::save_metas(*metas, index().directory()));
  std::unique_lock lock(inner_->active_index_meta_mutex);
  inner_->active_index_meta = std::move(metas);
  return {};
}

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->active_index_meta_mutex);
  // Only the pointer is copied under the lock; the metadata itself is const, so the caller can go
  // on using it after a later save replaces it.
  return inner_->active_index_meta;
}

std::set<std::filesystem::path> SegmentUpdater::list_files() const {
  std::set<std::filesystem::path> files;
  // Goes by the living segment records and not by the committed register, so that a segment not
  // committed yet keeps its files too.
  for (const index::SegmentMeta& meta : index().tracker().all()) {
    std::set<std::filesystem::path> paths = meta.file_paths();
    files.insert(paths.begin(), paths.end());
  }
  // It belongs to no segment, so without this line a collection would count it as unused.
  files.insert(index::meta_filepath());
  return files;
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
  std::shared_lock lock(inner_->merge_policy_mutex);
  return inner_->merge_policy;
}

error::Result<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& segment_updater) {
  // The list is built inside the callback, so it reflects the segments alive when the directory
  // asks for it, not when this function was entered.
  return segment_updater.index().directory().garbage_collect([&] {
    std::set<std::filesystem::path> living = segment_updater.list_files();
    return std::vector<std::filesystem::path>(living.begin(), living.end());
  });
}

error::Result<void> register_new_segment_files(const index::Segment& segment) {
  std::vector<std::filesystem::path> paths;
  for (index::SegmentFileKind kind : index::kSegmentFileKinds) {
    // The segment serializer does not create these two kinds, so they are not registered with its
    // six files.
    if (kind == index::SegmentFileKind::kTempStore || kind == index::SegmentFileKind::kDelete) {
      continue;
    }
    paths.push_back(segment.meta().relative_path(kind));
  }
  auto registered = segment.index().directory().register_files_as_managed(paths);
  if (!registered.has_value()) return kovadb::unexpected(error::BrennoxError(registered.error()));
  return {};
}

}  // namespace brennox::indexer
