#include "text_engine/core/indexer/index_writer_status.h"

#include <mutex>

namespace brennox::indexer::index_writer_status {

std::optional<OperationReceiver> Inner::operation_receiver() const {
  std::shared_lock lock(mu_);
  return receiver_;
}

void Inner::kill() {
  alive_.store(false, std::memory_order_relaxed);
  std::optional<OperationReceiver> taken;
  {
    std::unique_lock lock(mu_);
    taken = std::move(receiver_);
    receiver_.reset();
  }
  // Dropped outside the lock: the last receiver going wakes a blocked sender.
}

}  // namespace brennox::indexer::index_writer_status
