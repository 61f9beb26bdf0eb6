// The body of an indexing worker thread: it fills one in-memory segment at a time from the
// writer's operation channel, writes it when its memory estimate reaches the budget less
// 1,000,000 bytes or when the channel closes, computes which new documents deletes queued
// after them already remove, and hands the segment to the segment updater, waiting until it
// is registered.
#pragma once

#include <cstdint>

#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/indexer/index_writer_status.h"
#include "text_engine/core/indexer/operation_channel.h"
#include "text_engine/core/indexer/segment_updater.h"

namespace brennox::indexer {

// The margin a segment keeps below the worker's budget for its last batch.
inline constexpr uint64_t kFlushMarginBytes = 1'000'000;

// What a worker owns from its start to its end.
struct IndexingWorker {
  OperationReceiver receiver;
  IndexWriterBomb bomb;
  SegmentUpdater segment_updater;
  DeleteCursor delete_cursor;
  uint64_t memory_budget = 0;
  index::Index index;
};

// Runs until the channel is closed and drained (then the bomb is defused and the result is
// success) or until a step fails (the error; the bomb goes off as the worker is destroyed).
error::Result<void> index_documents(IndexingWorker worker);

}  // namespace brennox::indexer
