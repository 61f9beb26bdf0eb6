// Merge scheduling: which segments are merged, the merge job on the merge pool, and the end of
// a merge on the "segment_updater" thread, where the merged segment replaces its inputs.
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/indexer/apply_deletes.h"
#include "text_engine/core/indexer/merge_operation.h"
#include "text_engine/core/indexer/merger.h"
#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/indexer/segment_updater.h"

namespace brennox::indexer {
namespace {

using MergeResult = std::optional<index::SegmentMeta>;

// A lone segment is only worth merging (with itself) to drop its deleted documents.
void drop_lone_segment_without_deletes(std::vector<index::SegmentMeta>& metas) {
  if (metas.size() == 1 && !metas.front().has_deletes()) metas.clear();
}

// The message of the exception in flight.
std::string exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "UNKNOWN";
  }
}

}  // namespace

std::unordered_set<index::SegmentId> MergeOperationInventory::segments_in_merge() const {
  std::unordered_set<index::SegmentId> ids;
  for (const core::Tracked<InnerMergeOperation>& op : inventory.list()) {
    ids.insert(op->segment_ids.begin(), op->segment_ids.end());
  }
  return ids;
}

std::shared_ptr<MergeOperationInventory> make_merge_operation_inventory() {
  return std::make_shared<MergeOperationInventory>();
}

error::Result<std::optional<SegmentEntry>> merge_segment_entries(
    const index::Index& index, std::vector<SegmentEntry> entries, Opstamp target_opstamp,
    const std::atomic<bool>* cancelled) {
  uint64_t live = 0;
  for (const SegmentEntry& e : entries) live += e.meta.num_docs();
  if (live == 0) return std::nullopt;

  index::Segment merged_segment = index.new_segment();
  for (SegmentEntry& e : entries) {
    index::Segment segment = index.segment(e.meta);
    KOVA_TRY(advance_deletes(segment, e, target_opstamp));
  }
  KOVA_TRY(check_merge_not_cancelled(cancelled));
  const DeleteCursor delete_cursor = entries.front().delete_cursor;
  std::optional<IndexMerger> merger;
  {
    std::vector<index::Segment> segments;
    segments.reserve(entries.size());
    for (const SegmentEntry& e : entries) segments.push_back(index.segment(e.meta));
    KOVA_ASSIGN_OR_RETURN(IndexMerger opened, IndexMerger::open(index.schema(), segments));
    merger.emplace(std::move(opened));
  }
  merger->cancel_when(cancelled);
  KOVA_TRY(register_new_segment_files(merged_segment));
  KOVA_ASSIGN_OR_RETURN(SegmentSerializer serializer,
                        SegmentSerializer::for_segment(merged_segment));
  KOVA_ASSIGN_OR_RETURN(uint32_t num_docs, std::move(*merger).write(std::move(serializer)));
  merger.reset();
  // No record of an input may outlive the body: the end of the merge collects their files.
  entries.clear();
  return SegmentEntry{index.new_segment_meta(merged_segment.id(), num_docs), delete_cursor,
                      std::nullopt};
}

void SegmentUpdater::consider_merge_options() const {
  const std::unordered_set<index::SegmentId> in_merge = merge_operations().segments_in_merge();
  auto [committed, uncommitted] = segment_manager().get_mergeable_segments(in_merge);
  drop_lone_segment_without_deletes(committed);
  drop_lone_segment_without_deletes(uncommitted);
  const std::shared_ptr<const MergePolicy> policy = merge_policy();

  // Drawn on every call, merge or not.
  const Opstamp current_opstamp = stamper().next_opstamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted)) {
    operations.emplace_back(merge_operations(), current_opstamp, std::move(c.segment_ids));
  }
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed)) {
    operations.emplace_back(merge_operations(), commit_opstamp, std::move(c.segment_ids));
  }
  for (MergeOperation& op : operations) (void)start_merge(std::move(op));
}

core::FutureResult<MergeResult> SegmentUpdater::start_merge(MergeOperation merge_operation) const {
  KOVA_CHECK(!merge_operation.segment_ids().empty(), kSegmentIdsEmpty);
  auto entries = segment_manager().start_merge(merge_operation.segment_ids());
  if (!entries.has_value()) {
    return core::FutureResult<MergeResult>::failed(std::move(entries.error()));
  }
  auto channel = core::FutureResult<MergeResult>::create(kMergeOperationFailed);
  // The pool releases the job's captures as soon as it ends, whatever the outcome: the
  // operation frees its segments for later merges.
  execute_merge_job([self = *this, entries = std::move(*entries),
                     operation = std::move(merge_operation),
                     sender = std::move(channel.second)]() mutable {
    // A merge that ends after the kill leaves files that no register will take.
    struct MarkIfKilled {
      const SegmentUpdater& updater;
      ~MarkIfKilled() {
        if (updater.is_killed()) updater.inner()->merge_abandoned.store(true);
      }
    } mark{self};
    try {
      // The writer's drop kills the updater: the merge's result would be thrown away.
      auto merged = merge_segment_entries(self.index(), std::move(entries),
                                          operation.target_opstamp(), &self.inner()->killed);
      if (!merged.has_value()) {
        std::move(sender).send(kovadb::unexpected(std::move(merged.error())));
        return;
      }
      std::move(sender).send(self.end_merge(std::move(operation), std::move(*merged)));
    } catch (...) {
      // The merge is abandoned: the registers never saw it, and the thread serves on.
      std::move(sender).send(kovadb::unexpected(error::BrennoxError::system_error(
          fmt::format(kMergeThreadPanicked, exception_message()))));
    }
  });
  return std::move(channel.first);
}

error::Result<MergeResult> SegmentUpdater::end_merge(
    MergeOperation merge_operation, std::optional<SegmentEntry> merged_entry) const {
  MergeResult result;
  if (merged_entry.has_value()) result = merged_entry->meta;
  auto task = [self = *this, operation = std::move(merge_operation),
               merged = std::move(merged_entry)]() mutable -> error::Result<void> {
    if (merged.has_value()) {
      // Deletes queued while the merge ran and committed since reach the merged segment now.
      const Opstamp committed_opstamp = self.load_meta()->opstamp;
      DeleteCursor cursor = merged->delete_cursor;
      const DeleteOperation* pending = cursor.current();
      if (pending != nullptr && pending->opstamp < committed_opstamp) {
        index::Segment segment = self.index().segment(merged->meta);
        KOVA_TRY(advance_deletes(segment, *merged, committed_opstamp));
      }
    }
    std::shared_ptr<const index::IndexMeta> previous = self.load_meta();
    KOVA_ASSIGN_OR_RETURN(SegmentsStatus status, self.segment_manager().end_merge(
                                                     operation.segment_ids(), std::move(merged)));
    if (status == SegmentsStatus::kCommitted) {
      KOVA_TRY(self.save_metas(previous->opstamp, previous->payload));
    }
    previous.reset();
    // A killed updater's writer is gone and a new one may own the directory: neither start
    // merges nor collect files (its segments are not in this updater's registers).
    if (!self.is_killed()) {
      self.consider_merge_options();
      (void)garbage_collect_files(self);
    }
    // Frees the segment ids (the task's captures go when it ends).
    {
      MergeOperation released = std::move(operation);
    }
    return {};
  };
  KOVA_TRY(schedule_task<void>(std::move(task)).wait());
  return result;
}

}  // namespace brennox::indexer
