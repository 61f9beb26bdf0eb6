// The writer status shared by an index writer and its indexing workers, and the bomb each
// worker holds: a worker that ends without defusing its bomb (an error or an exception) marks
// the writer killed and takes the receiver out of the status, so no new worker starts on it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "text_engine/core/indexer/operation_channel.h"

namespace brennox::indexer {

namespace index_writer_status {

// Thread-safe.
class Inner {
 public:
  explicit Inner(OperationReceiver receiver) : receiver_(std::move(receiver)) {}

  bool is_alive() const { return alive_.load(std::memory_order_relaxed); }
  // A clone of the receiver, or none once the status was killed.
  std::optional<OperationReceiver> operation_receiver() const;
  // Clears the alive flag (before the lock is taken), then drops the receiver.
  void kill();

 private:
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;  // guards receiver_
  std::optional<OperationReceiver> receiver_;
};

}  // namespace index_writer_status

using IndexWriterStatus = std::shared_ptr<index_writer_status::Inner>;

inline IndexWriterStatus make_index_writer_status(OperationReceiver receiver) {
  return std::make_shared<index_writer_status::Inner>(std::move(receiver));
}

// Armed when made; destroyed armed, it kills its status. Move-only.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(IndexWriterStatus status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  ~IndexWriterBomb() {
    if (status_ != nullptr) status_->kill();
  }

  // Gives up the status without touching it.
  void defuse() && { status_.reset(); }

 private:
  IndexWriterStatus status_;
};

}  // namespace brennox::indexer
