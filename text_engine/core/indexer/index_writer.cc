#include "text_engine/core/indexer/index_writer.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text_engine/common/thread_name.h"
#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/indexer/index_writer_status.h"
#include "text_engine/core/indexer/indexing_worker.h"
#include "text_engine/core/indexer/operation_channel.h"
#include "text_engine/core/indexer/parallelism.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/query/weight.h"

namespace brennox {
namespace indexer {

namespace {

// How a worker thread ended; written by the thread, read after it was joined.
struct WorkerOutcome {
  error::Result<void> result;
  bool panicked = false;
};

struct WorkerHandle {
  std::thread thread;
  std::shared_ptr<WorkerOutcome> outcome;
};

// A delete by term as it waits in the delete queue: the term alone. The term's weight carries
// a 1 KiB table of BM25 length factors that a delete never scores with, and a writer holds
// every delete queued since its last commit (a load of new records queues one per record), so
// the weight is built only while the delete is applied to a segment.
class QueuedTermDelete final : public query::Weight {
 public:
  explicit QueuedTermDelete(schema::Term term) : term_(std::move(term)) {}

  query::Result<query::BoxedScorer> scorer(const index::SegmentReader& reader,
                                           float boost) const override {
    return weight().scorer(reader, boost);
  }
  query::Result<query::Explanation> explain(const index::SegmentReader& reader,
                                            query::DocId doc) const override {
    return weight().explain(reader, doc);
  }
  query::Result<uint32_t> count(const index::SegmentReader& reader) const override {
    return weight().count(reader);
  }
  query::Result<void> for_each(const index::SegmentReader& reader,
                               query::ForEachCallback callback) const override {
    return weight().for_each(reader, callback);
  }
  query::Result<void> for_each_no_score(const index::SegmentReader& reader,
                                        query::ForEachNoScoreCallback callback) const override {
    return weight().for_each_no_score(reader, callback);
  }
  query::Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                       query::PruningCallback callback) const override {
    return weight().for_each_pruning(threshold, reader, callback);
  }

 private:
  query::TermWeight weight() const { return query::TermWeight::unscored(term_); }

  schema::Term term_;
};

error::BrennoxError writer_killed_error() {
  return error::BrennoxError::error_in_thread(
      fmt::format("{}. A worker thread encountered an error (io::Error most likely) or panicked.",
                  "An index writer was killed."));
}

}  // namespace

// Declared in the order the parts are released when the writer is dropped, and destroyed in
// that order by drop() (the lock first, so a new writer can start at once).
struct IndexWriter::Inner {
  std::optional<directory::HeldLock> directory_lock;
  std::optional<index::Index> index;
  std::vector<WorkerHandle> workers;
  IndexWriterStatus status;
  std::optional<OperationSender> sender;
  std::optional<SegmentUpdater> segment_updater;
  DeleteQueue delete_queue;
  Stamper stamper;
  uint64_t per_thread_memory_budget = 0;
  uint64_t next_worker_number = 0;
  size_t num_workers = 0;  // the worker count every generation is brought back to
};

error::Result<IndexWriter> IndexWriter::create(index::Index index, size_t num_workers,
                                               uint64_t per_thread_memory_budget,
                                               directory::HeldLock lock) {
  auto channel = operation_channel_new(kOperationChannelCapacity);
  DeleteQueue delete_queue;
  KOVA_ASSIGN_OR_RETURN(index::IndexMeta metas, index.load_metas());
  // The stored stamp is the last commit's own, so numbering goes on after it. A delete given
  // that stamp would pass for committed: a merge of the committed segments targets the stored
  // stamp, an input whose deletes file the last commit wrote skips the delete as already
  // applied, and the merged segment keeps the deleted document while taking its place in the
  // delete queue from an input that did apply it.
  Stamper stamper(metas.opstamp + 1);
  KOVA_ASSIGN_OR_RETURN(SegmentUpdater updater,
                        SegmentUpdater::create(index, stamper, delete_queue.cursor()));

  auto inner = std::make_unique<Inner>();
  inner->directory_lock.emplace(std::move(lock));
  inner->index.emplace(std::move(index));
  inner->status = make_index_writer_status(std::move(channel.second));
  inner->sender.emplace(std::move(channel.first));
  inner->segment_updater.emplace(std::move(updater));
  inner->delete_queue = std::move(delete_queue);
  inner->stamper = std::move(stamper);
  inner->per_thread_memory_budget = per_thread_memory_budget;
  inner->num_workers = num_workers;
  IndexWriter writer(std::move(inner));
  for (size_t i = 0; i < num_workers; ++i) {
    // On failure the half-built writer is dropped here, which releases the lock.
    KOVA_TRY(writer.add_indexing_worker());
  }
  return writer;
}

IndexWriter::IndexWriter(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

IndexWriter::~IndexWriter() {
  if (inner_ != nullptr) drop();
}

void IndexWriter::drop() {
  Inner& in = *inner_;
  // From here on the updater refuses new jobs: segments finished later are not registered.
  in.segment_updater->kill();
  {
    // A sender whose receiver is already gone; the old sender goes, closing the channel.
    auto closed = operation_channel_new(1);
    in.sender.emplace(std::move(closed.first));
  }
  for (WorkerHandle& handle : in.workers) handle.thread.join();  // every outcome is dropped
  in.segment_updater->wait_merging_threads();
  // The files of a merge stopped midway go now, while this writer still owns the directory.
  if (in.segment_updater->inner()->merge_abandoned.load()) {
    (void)garbage_collect_files(*in.segment_updater);
  }
  in.directory_lock.reset();
  in.index.reset();
  in.workers.clear();
  in.status.reset();
  in.sender.reset();
  in.segment_updater.reset();
  inner_.reset();
}

error::Result<Opstamp> IndexWriter::add_document(schema::document::CompactDoc document) const {
  const Opstamp opstamp = inner_->stamper.next_opstamp();
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  if (!inner_->status->is_alive()) return kovadb::unexpected(writer_killed_error());
  if (inner_->sender->send(std::move(batch)).has_value()) {
    return kovadb::unexpected(writer_killed_error());
  }
  return opstamp;
}

Opstamp IndexWriter::delete_by_term(schema::Term term) const {
  const Opstamp opstamp = inner_->stamper.next_opstamp();
  // A term of a field that is not indexed has no weight: nothing is queued.
  if (!inner_->index->schema().get_field_entry(term.field()).is_indexed()) return opstamp;
  inner_->delete_queue.append(
      DeleteOperation(opstamp, std::make_unique<QueuedTermDelete>(std::move(term))));
  return opstamp;
}

error::Result<void> IndexWriter::add_indexing_worker() {
  Inner& in = *inner_;
  std::optional<OperationReceiver> receiver = in.status->operation_receiver();
  if (!receiver.has_value()) {
    return kovadb::unexpected(error::BrennoxError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io "
        "error for instance."));
  }
  auto outcome = std::make_shared<WorkerOutcome>();
  // The bomb is made on the new thread, first thing: a thread that fails to start must not
  // kill the status.
  auto body = [outcome, status = in.status, receiver = std::move(*receiver),
               updater = *in.segment_updater, cursor = in.delete_queue.cursor(),
               budget = in.per_thread_memory_budget, index = *in.index]() mutable {
    try {
      outcome->result = index_documents(
          IndexingWorker{std::move(receiver), IndexWriterBomb(std::move(status)),
                         std::move(updater), std::move(cursor), budget, std::move(index)});
    } catch (...) {
      outcome->panicked = true;
    }
  };
  std::thread thread;
  try {
    thread = common::spawn_named_thread(fmt::format("thrd-brennox-index{}", in.next_worker_number),
                                        std::move(body));
  } catch (const std::system_error& e) {
    return kovadb::unexpected(error::BrennoxError(common::other_error(e.what())));
  }
  ++in.next_worker_number;
  in.workers.push_back(WorkerHandle{std::move(thread), std::move(outcome)});
  return {};
}

error::Result<Opstamp> IndexWriter::prepare_commit() {
  Inner& in = *inner_;
  auto channel = operation_channel_new(kOperationChannelCapacity);
  in.sender.emplace(std::move(channel.first));  // closes the old channel
  in.status = make_index_writer_status(std::move(channel.second));
  std::vector<WorkerHandle> old_workers = std::move(in.workers);
  in.workers.clear();

  std::optional<error::BrennoxError> first_error;
  for (WorkerHandle& handle : old_workers) {
    handle.thread.join();
    if (first_error.has_value()) continue;
    if (handle.outcome->panicked) {
      first_error = error::BrennoxError::error_in_thread(kWorkerPanicked);
    } else if (!handle.outcome->result.has_value()) {
      first_error = std::move(handle.outcome->result.error());
    }
  }
  // Every worker of the old generation has ended; the new one gets the full count, so the
  // writer keeps indexing after a failure.
  while (in.workers.size() < in.num_workers) {
    auto spawned = add_indexing_worker();
    if (!spawned.has_value()) {
      if (!first_error.has_value()) first_error = std::move(spawned.error());
      break;
    }
  }
  // Without any worker, queued documents would never be taken and a full channel would block
  // add_document for good: refuse documents until a later commit starts workers again.
  if (in.workers.empty()) in.status->kill();
  if (first_error.has_value()) return kovadb::unexpected(std::move(*first_error));
  return in.stamper.next_opstamp();
}

error::Result<Opstamp> IndexWriter::commit() {
  KOVA_ASSIGN_OR_RETURN(const Opstamp opstamp, prepare_commit());
  SegmentUpdater updater = *inner_->segment_updater;
  return updater.schedule_commit(opstamp, std::nullopt).wait();
}

const index::Index& IndexWriter::index() const { return *inner_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return *inner_->segment_updater; }
uint64_t IndexWriter::per_thread_memory_budget() const { return inner_->per_thread_memory_budget; }
size_t IndexWriter::num_workers() const { return inner_->workers.size(); }
bool IndexWriter::is_killed() const { return !inner_->status->is_alive(); }

error::Result<IndexWriter> create_index_writer(const index::Index& index,
                                               uint64_t overall_memory_budget) {
  KOVA_ASSIGN_OR_RETURN(const size_t parallelism, available_parallelism());
  uint64_t num_workers = std::clamp<uint64_t>(parallelism, 1, kMaxNumIndexingThreads);
  uint64_t per_thread = overall_memory_budget / num_workers;
  if (per_thread < kMemoryArenaMinBytes) {
    num_workers = std::max<uint64_t>(overall_memory_budget / kMemoryArenaMinBytes, 1);
    per_thread = overall_memory_budget / num_workers;
  }
  auto lock = index.directory().acquire_lock(directory::INDEX_WRITER_LOCK);
  if (!lock.has_value()) {
    return kovadb::unexpected(error::BrennoxError::lock_failure(
        std::move(lock.error()),
        "Failed to acquire index lock. If you are using a regular directory, this means there "
        "is already an `IndexWriter` working on this `Directory`, in this process or in a "
        "different process."));
  }
  // A refused budget releases the lock as `lock` goes out of scope.
  if (per_thread < kMemoryArenaMinBytes) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread needs to be at least {}.", kMemoryArenaMinBytes)));
  }
  if (per_thread >= kMemoryArenaMaxBytes) {
    return kovadb::unexpected(error::BrennoxError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread cannot exceed {}", kMemoryArenaMaxBytes)));
  }
  return IndexWriter::create(index, static_cast<size_t>(num_workers), per_thread, std::move(*lock));
}

}  // namespace indexer

namespace index {

error::Result<indexer::IndexWriter> Index::writer(uint64_t overall_memory_budget) const {
  return indexer::create_index_writer(*this, overall_memory_budget);
}

}  // namespace index
}  // namespace brennox
