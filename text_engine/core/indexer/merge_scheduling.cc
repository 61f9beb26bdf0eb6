// Merge scheduling: which segments are merged, when, and how a merge ends. Until merges are
// scheduled, considering them does nothing.
#include "text_engine/core/indexer/segment_updater.h"

namespace brennox::indexer {

struct MergeOperationInventory {};

std::shared_ptr<MergeOperationInventory> make_merge_operation_inventory() {
  return std::make_shared<MergeOperationInventory>();
}

void SegmentUpdater::consider_merge_options() const {}

}  // namespace brennox::indexer
