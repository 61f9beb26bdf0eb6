#include "text_engine/core/indexer/indexing_worker.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/check.h"
#include "text_engine/common/bitset.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/indexer/apply_deletes.h"
#include "text_engine/core/indexer/segment_updater.h"
#include "text_engine/core/indexer/segment_writer.h"

namespace brennox::indexer {

namespace {

// Batches taken from the channel a few at a time: one take per batch would have the workers
// and the writer queue up on the channel's lock for every document. The batches keep their
// order, and the worker that took them indexes them. Indexed batches go back to the channel
// with the next take, so that their documents are freed on the thread that built them.
class BatchSource {
 public:
  explicit BatchSource(const OperationReceiver& receiver) : receiver_(receiver) {}

  // The next batch holding an operation, valid until the next call; none once the channel is
  // closed and drained.
  AddBatch* next() {
    for (;;) {
      if (next_ == taken_.size()) {
        spent_.swap(taken_);  // spent_ was left empty by the last take
        next_ = 0;
        if (receiver_.recv_many(taken_, kTakeAtMost, &spent_) == 0) return nullptr;
      }
      AddBatch& batch = taken_[next_++];
      if (!batch.empty()) return &batch;
    }
  }

 private:
  static constexpr size_t kTakeAtMost = 32;
  const OperationReceiver& receiver_;
  std::vector<AddBatch> taken_;
  std::vector<AddBatch> spent_;
  size_t next_ = 0;
};

// The deletes of a segment just written that remove some of its own documents: those queued
// after a document and before the segment's last one. None when no delete removed anything.
error::Result<std::optional<common::BitSet>> compute_fresh_segment_deletes(
    const index::Segment& segment, DeleteCursor& segment_cursor,
    std::span<const Opstamp> doc_opstamps) {
  if (segment_cursor.current() == nullptr) return std::optional<common::BitSet>();
  KOVA_CHECK(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  const Opstamp last_doc_opstamp = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  KOVA_ASSIGN_OR_RETURN(index::SegmentReader reader,
                        index::SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
  common::BitSet alive = common::BitSet::with_max_value_and_full(segment.meta().max_doc());
  KOVA_ASSIGN_OR_RETURN(bool any_deleted,
                        compute_deleted_bitset(alive, reader, segment_cursor,
                                               DocOpstampMapping(doc_opstamps), last_doc_opstamp));
  if (!any_deleted) return std::optional<common::BitSet>();
  return std::optional<common::BitSet>(std::move(alive));
}

}  // namespace

error::Result<void> index_documents(IndexingWorker worker) {
  const uint64_t flush_threshold = worker.memory_budget - kFlushMarginBytes;
  BatchSource batches(worker.receiver);
  for (;;) {
    AddBatch* batch = batches.next();
    if (batch == nullptr) {
      std::move(worker.bomb).defuse();
      return {};
    }
    KOVA_CHECK(!batch->empty(), "assertion failed: !batch.is_empty()");
    // Deletes older than every document to come never touch the new segment.
    worker.delete_cursor.skip_before(batch->front().opstamp);

    index::Segment segment = worker.index.new_segment();
    DeleteCursor segment_cursor = worker.delete_cursor;
    KOVA_TRY(register_new_segment_files(segment));
    KOVA_ASSIGN_OR_RETURN(SegmentWriter segment_writer,
                          SegmentWriter::for_segment(worker.memory_budget, segment));
    // The estimate is compared after whole batches only: the batch that reaches the threshold
    // belongs to the segment.
    while (batch != nullptr) {
      for (const AddOperation& operation : *batch) {
        KOVA_TRY(segment_writer.add_document(operation));
      }
      if (segment_writer.memory_usage() >= flush_threshold) break;
      batch = batches.next();
    }

    if (worker.segment_updater.is_killed()) {
      // The writer is gone: the segment is discarded; its files are left to the collection.
      continue;
    }
    const uint32_t max_doc = segment_writer.max_doc();
    KOVA_CHECK(max_doc > 0, "assertion failed: max_doc > 0");
    KOVA_ASSIGN_OR_RETURN(std::vector<uint64_t> doc_opstamps,
                          std::move(segment_writer).finish_segment());
    segment = segment.with_document_count(max_doc);
    KOVA_ASSIGN_OR_RETURN(std::optional<common::BitSet> alive_bitset,
                          compute_fresh_segment_deletes(segment, segment_cursor, doc_opstamps));
    segment.meta().set_keep_temp_store_file(false);
    SegmentEntry entry{segment.meta(), std::move(segment_cursor), std::move(alive_bitset)};
    KOVA_TRY(worker.segment_updater.schedule_add_segment(std::move(entry)).wait());
  }
}

}  // namespace brennox::indexer
