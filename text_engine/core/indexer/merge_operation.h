// MergeOperation: a shared handle on one scheduled or running merge, and the inventory of the
// merges alive in one segment updater. The segments of every live operation are reserved:
// no other merge is offered them until the operation's last handle is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include "text_engine/core/core/inventory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_id.h"
#include "text_engine/core/indexer/segment_entry.h"
#include "text_engine/core/indexer/stamper.h"

namespace brennox::indexer {

// What a merge was scheduled to do.
struct InnerMergeOperation {
  // Deletes up to this opstamp are applied to the inputs before they are merged.
  Opstamp target_opstamp = 0;
  // Never empty; in the order the merge policy proposed them.
  std::vector<index::SegmentId> segment_ids;
};

// Registers every operation without keeping it alive. Thread-safe (one mutex).
struct MergeOperationInventory {
  core::Inventory<InnerMergeOperation> inventory;

  // The segment ids of every live operation.
  std::unordered_set<index::SegmentId> segments_in_merge() const;
  size_t num_alive() const { return inventory.num_alive(); }
};

// Copies share one operation; it leaves the inventory with its last copy.
class MergeOperation {
 public:
  MergeOperation(const MergeOperationInventory& inventory, Opstamp target_opstamp,
                 std::vector<index::SegmentId> segment_ids)
      : inner_(inventory.inventory.track(
            InnerMergeOperation{target_opstamp, std::move(segment_ids)})) {}

  Opstamp target_opstamp() const { return inner_->target_opstamp; }
  const std::vector<index::SegmentId>& segment_ids() const { return inner_->segment_ids; }

 private:
  core::Tracked<InnerMergeOperation> inner_;
};

// The error texts of merges (they reach no caller, only the merge's dropped result).
inline constexpr char kMergeOperationFailed[] = "Merge operation failed.";
inline constexpr char kMergeThreadPanicked[] = "Merge thread panicked: {}";
inline constexpr char kSegmentIdsEmpty[] = "Segment_ids cannot be empty.";

// The body of a merge job: applies the deletes up to `target_opstamp` to each entry, then
// writes one new segment of all their live documents. None when no document is alive (no
// segment is written). The entries are released before it returns. Once `*cancelled` (when
// given) is true it stops at its next check with SystemError kMergeCancelled, leaving the
// files written so far to the garbage collection.
error::Result<std::optional<SegmentEntry>> merge_segment_entries(
    const index::Index& index, std::vector<SegmentEntry> entries, Opstamp target_opstamp,
    const std::atomic<bool>* cancelled = nullptr);

}  // namespace brennox::indexer
