// IndexWriter: the single entry through which documents and deletes reach a text index. It
// owns the indexing workers and the channel that feeds them, the writer status, the delete
// queue, the opstamp counter, the segment updater and the index's writer lock. Made with
// Index::writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/segment_updater.h"
#include "text_engine/core/indexer/stamper.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/term.h"

namespace brennox::indexer {

// Per-thread budgets: at least kMemoryArenaMinBytes, below kMemoryArenaMaxBytes.
inline constexpr uint64_t kMemoryArenaMinBytes = 15'000'000;
inline constexpr uint64_t kMemoryArenaMaxBytes = 4'293'967'295;  // 2^32 - 1 - 1,000,000
inline constexpr size_t kMaxNumIndexingThreads = 8;

// What a commit reports for a worker thread that threw: the exception itself is not carried.
inline constexpr char kWorkerPanicked[] = "An indexing worker thread panicked.";

// add_document and delete_by_term may run on several threads at once; prepare_commit, commit
// and add_indexing_worker need exclusive access (no other call at the same time). Destroying
// the writer kills its segment updater (later jobs are refused, uncommitted documents are
// lost, running merges stop at their next check), joins every worker, collects the files of
// merges that ended after the kill and releases the writer lock. Move-only.
class IndexWriter {
 public:
  // Builds the writer over `index` with `num_workers` workers of `per_thread_memory_budget`
  // bytes each, keeping `lock` for its whole life (steps after the budget checks of
  // Index::writer). Its first operation takes the stamp after the one meta.json stores.
  // Errors: reading meta.json, creating the segment updater, spawning a worker (then the
  // half-built writer is dropped, which releases the lock).
  static error::Result<IndexWriter> create(index::Index index, size_t num_workers,
                                           uint64_t per_thread_memory_budget,
                                           directory::HeldLock lock);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  ~IndexWriter();

  // Queues the document; returns its opstamp. The stamp is taken first, so a refused document
  // uses one up. ErrorInThread "An index writer was killed.. A worker thread encountered an
  // error (io::Error most likely) or panicked." once a worker failed. Waits while the channel
  // holds 10000 batches.
  error::Result<Opstamp> add_document(schema::document::CompactDoc document) const;
  // Queues a delete of every document holding `term` added before it; returns its opstamp.
  // A term that cannot be compiled into a query deletes nothing (and still uses an opstamp).
  Opstamp delete_by_term(schema::Term term) const;

  // Closes the channel, joins every worker (so all their segments are registered), starts the
  // same number of workers on a fresh channel and takes the commit opstamp. A failed worker's
  // error (the first) is returned after the fresh workers are started, so the writer stays
  // usable and no later call waits for workers that do not exist.
  error::Result<Opstamp> prepare_commit();
  // prepare_commit, then the segment updater's commit job; returns the commit opstamp.
  error::Result<Opstamp> commit();
  // Starts one worker on the current channel. ErrorInThread when the status was killed,
  // IoError when the thread cannot be started.
  error::Result<void> add_indexing_worker();

  const index::Index& index() const;
  const SegmentUpdater& segment_updater() const;
  uint64_t per_thread_memory_budget() const;
  // The workers of the current generation.
  size_t num_workers() const;
  // Whether a worker failed (or a commit could start none): add_document refuses documents
  // from then on.
  bool is_killed() const;

  struct Inner;

 private:
  explicit IndexWriter(std::unique_ptr<Inner> inner);
  void drop();

  std::unique_ptr<Inner> inner_;
};

// The writer of `index` for an overall budget (Index::writer): workers = min(processors, 8),
// fewer when a worker's share would fall below kMemoryArenaMinBytes (at least one). Errors:
// IoError when the processor count is unknown; LockFailure when another writer holds the
// lock; InvalidArgument "The memory arena in bytes per thread needs to be at least
// 15000000." / "... cannot exceed 4293967295" (the lock is released again).
error::Result<IndexWriter> create_index_writer(const index::Index& index,
                                               uint64_t overall_memory_budget);

}  // namespace brennox::indexer
