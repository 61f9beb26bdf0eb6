// Turning queued deletes into deleted documents: compute_deleted_bitset runs the deletes of a
// cursor up to a target opstamp over one segment; advance_deletes brings a registered segment
// up to a target and writes its new deletes file when more documents are deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "text_engine/common/bitset.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/indexer/segment_entry.h"

namespace brennox::index {
class SegmentReader;
}

namespace brennox::indexer {

// The add opstamp of each document of a segment just built (entry d for document d), or none:
// then every document is older than every delete still ahead of the cursor.
using DocOpstampMapping = std::optional<std::span<const Opstamp>>;

// Runs each delete at the cursor whose opstamp is at most `target` over the segment, clearing
// the bits of the documents it removes (with a mapping, only documents added before the
// delete), and advances past it. A delete above the target stays current. True when a
// matching document passed the opstamp test. A failing weight leaves the cursor on its delete.
// A document id beyond the mapping is a broken invariant.
error::Result<bool> compute_deleted_bitset(common::BitSet& alive,
                                           const index::SegmentReader& reader, DeleteCursor& cursor,
                                           DocOpstampMapping mapping, Opstamp target);

// Brings `entry` up to `target`: returns at once when its deletes record is at the target, or
// when it has neither known deletes nor a pending delete. Otherwise opens a reader of
// `segment` (the entry's segment), applies the pending deletes over its alive documents and,
// when more documents are deleted than its record says, writes "{id}.{target}.del" and gives
// the segment the new record. The entry's meta becomes the segment's. On an error nothing is
// written and the entry's meta is unchanged. Once a file is written, the entry's own alive set
// (deletes known before) is dropped: the file holds them.
error::Result<void> advance_deletes(index::Segment& segment, SegmentEntry& entry, Opstamp target);

}  // namespace brennox::indexer
