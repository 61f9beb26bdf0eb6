// The delete queue: deletes waiting to be applied to segments, shared by every present and
// future segment without copies. Appended operations stay pending until a cursor reaching the
// end of the chain publishes them as one immutable block; each cursor walks the chain of
// blocks at its own pace, and a block nobody can reach any more is freed with its operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "text_engine/core/indexer/stamper.h"

namespace brennox::query {
class Weight;
}

namespace brennox::indexer {

// One queued delete: the documents `target` matches are deleted when they were added before
// `opstamp`.
struct DeleteOperation {
  DeleteOperation(Opstamp stamp, std::unique_ptr<query::Weight> weight);
  DeleteOperation(DeleteOperation&&) noexcept;
  DeleteOperation& operator=(DeleteOperation&&) noexcept;
  ~DeleteOperation();

  Opstamp opstamp = 0;
  std::unique_ptr<query::Weight> target;
};

class DeleteCursor;

namespace delete_queue {
struct Block;
struct QueueState;
}  // namespace delete_queue

// A shared handle; copies share the queue. Thread-safe. The queue lives while a handle does;
// the last block's link holds one, so cursors keep the queue alive.
class DeleteQueue {
 public:
  DeleteQueue();

  // Adds the operation to the pending ones (taken under the queue's write lock alone).
  void append(DeleteOperation op);
  // A cursor past every published operation; it sees the pending ones. Starts a new empty
  // block when no cursor holds the last published block any more.
  DeleteCursor cursor() const;

 private:
  friend struct delete_queue::Block;
  friend class DeleteCursor;
  // Makes the pending operations the next block, or returns null when none are pending.
  // Called with the link lock of the last block held.
  std::shared_ptr<delete_queue::Block> publish_pending() const;

  std::shared_ptr<delete_queue::QueueState> state_;
};

namespace delete_queue {

// The link from a block to its successor: attached to the queue until the successor is
// published, then closed on it, never back.
class NextBlock {
 public:
  explicit NextBlock(DeleteQueue queue) : state_(std::move(queue)) {}

 private:
  friend class indexer::DeleteCursor;
  friend struct Block;
  // The successor of a closed link, taken out (the link is then empty); null when attached.
  std::shared_ptr<Block> take_closed();

  mutable std::shared_mutex mu_;  // guards state_
  std::variant<DeleteQueue, std::shared_ptr<Block>> state_;
};

// Operations published together, in append order; immutable once made. Only the link changes.
struct Block {
  Block(std::vector<DeleteOperation> ops, DeleteQueue queue)
      : operations(std::move(ops)), next(std::move(queue)) {}
  // Frees the chain of blocks that only this one reaches, one after the other, without
  // recursing once per block.
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const std::vector<DeleteOperation> operations;
  NextBlock next;
};

// Test seam: when set, a block being freed calls it after finding that it owns its successor
// alone and before emptying that successor's link (with the successor's link lock held).
extern void (*testing_after_sole_owner_check)();

}  // namespace delete_queue

// A position in the queue: a block and an index into its operations. Copies move
// independently. One thread at a time uses a cursor.
class DeleteCursor {
 public:
  // Moves to the next block when the current one is used up, publishing the pending
  // operations if needed; false (and no move) at the end of the queue.
  bool load_block_if_required();
  // The operation at the cursor, or null at the end. Borrowed while the cursor stands on it.
  const DeleteOperation* current();
  // Moves past the current operation; false at the end.
  bool advance();
  // Moves past every operation whose opstamp is lower than `target`.
  void skip_before(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<delete_queue::Block> block, size_t pos)
      : block_(std::move(block)), pos_(pos) {}

  std::shared_ptr<delete_queue::Block> block_;
  size_t pos_ = 0;
};

}  // namespace brennox::indexer
