// SegmentEntry: what the pipeline keeps per segment between commits.
#pragma once

#include <optional>

#include "text_engine/common/bitset.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/indexer/delete_queue.h"

namespace brennox::indexer {

struct SegmentEntry {
  index::SegmentMeta meta;
  // Deletes before this position are accounted for in the segment.
  DeleteCursor delete_cursor;
  // Deletes known for the segment (bit set = alive) and not yet in its deletes file.
  std::optional<common::BitSet> alive_bitset;

  const index::SegmentId& segment_id() const { return meta.id(); }
};

}  // namespace brennox::indexer
