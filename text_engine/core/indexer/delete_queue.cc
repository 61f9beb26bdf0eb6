#include "text_engine/core/indexer/delete_queue.h"

#include <mutex>

#include "text_engine/core/query/weight.h"

namespace brennox::indexer {

DeleteOperation::DeleteOperation(Opstamp stamp, std::unique_ptr<query::Weight> weight)
    : opstamp(stamp), target(std::move(weight)) {}
DeleteOperation::DeleteOperation(DeleteOperation&&) noexcept = default;
DeleteOperation& DeleteOperation::operator=(DeleteOperation&&) noexcept = default;
DeleteOperation::~DeleteOperation() = default;

namespace delete_queue {

struct QueueState {
  std::shared_mutex mu;  // guards pending and last_block
  std::vector<DeleteOperation> pending;
  std::weak_ptr<Block> last_block;  // the most recently made block
};

std::shared_ptr<Block> NextBlock::take_closed() {
  std::unique_lock lock(mu_);
  auto* succ = std::get_if<std::shared_ptr<Block>>(&state_);
  if (succ == nullptr) return nullptr;
  return std::move(*succ);
}

void (*testing_after_sole_owner_check)() = nullptr;

Block::~Block() {
  std::shared_ptr<Block> succ = next.take_closed();
  // Emptying the link of a block this destructor owns alone before dropping it frees the
  // chain block by block instead of one nested call per block. The ownership check and the
  // take happen under the block's link lock: while the link is attached the block may be the
  // queue's last one, which a new cursor can still reach and then close under that same lock,
  // so a check made outside it could empty the link of a block a cursor stands on. Once the
  // link is closed the block is no longer the last one, and a sole owner stays the sole owner.
  while (succ != nullptr) {
    std::shared_ptr<Block> after;
    {
      std::unique_lock lock(succ->next.mu_);
      if (succ.use_count() != 1) break;
      if (testing_after_sole_owner_check != nullptr) testing_after_sole_owner_check();
      auto* closed = std::get_if<std::shared_ptr<Block>>(&succ->next.state_);
      if (closed == nullptr) break;
      after = std::move(*closed);
    }
    succ = std::move(after);
  }
}

}  // namespace delete_queue

using delete_queue::Block;

DeleteQueue::DeleteQueue() : state_(std::make_shared<delete_queue::QueueState>()) {}

void DeleteQueue::append(DeleteOperation op) {
  std::unique_lock lock(state_->mu);
  state_->pending.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(state_->mu);
    if (auto last = state_->last_block.lock()) {
      size_t end = last->operations.size();
      return DeleteCursor(std::move(last), end);
    }
  }
  std::unique_lock lock(state_->mu);
  // Another thread may have made a block between the two locks.
  if (auto last = state_->last_block.lock()) {
    size_t end = last->operations.size();
    return DeleteCursor(std::move(last), end);
  }
  auto block = std::make_shared<Block>(std::vector<DeleteOperation>{}, *this);
  state_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

std::shared_ptr<Block> DeleteQueue::publish_pending() const {
  std::vector<DeleteOperation> ops;
  {
    std::unique_lock lock(state_->mu);
    if (state_->pending.empty()) return nullptr;
    ops = std::move(state_->pending);
    state_->pending.clear();
    ops.shrink_to_fit();
    auto block = std::make_shared<Block>(std::move(ops), *this);
    state_->last_block = block;
    return block;
  }
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations.size()) return true;
  std::shared_ptr<Block> succ;
  delete_queue::NextBlock& next = block_->next;
  {
    std::shared_lock lock(next.mu_);
    if (auto* closed = std::get_if<std::shared_ptr<Block>>(&next.state_)) succ = *closed;
  }
  if (succ == nullptr) {
    std::unique_lock lock(next.mu_);
    if (auto* closed = std::get_if<std::shared_ptr<Block>>(&next.state_)) {
      succ = *closed;
    } else {
      // Publishing under the link's write lock: a second cursor at the end of this block
      // waits here and then follows the closed link, so the pending operations become one
      // block.
      succ = std::get<DeleteQueue>(next.state_).publish_pending();
      if (succ == nullptr) return false;
      next.state_ = succ;
    }
  }
  block_ = std::move(succ);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::current() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_before(Opstamp target) {
  while (const DeleteOperation* op = current()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace brennox::indexer
