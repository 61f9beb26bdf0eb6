// The bounded channel of add batches from the index writer to its indexing workers: one
// sender, any number of receivers (each batch reaches one of them).
//
// A send waits while the channel holds its capacity of batches and fails, handing the batch
// back, once no receiver is left (also when the last receiver goes while the send waits).
// After the sender goes, receivers still get the queued batches and then learn that the
// channel is closed.
//
// Batches a receiver is done with go back to the channel, and the next send destroys them: the
// documents were built on the sending side, and freeing them there keeps the workers off the
// allocator's lock of the sender's memory. Until then they wait beside the queue (at most about
// the queue's capacity of them); a receiver that lingered without finding a batch destroys
// them itself, and what is left when the channel goes goes with it.
//
// Waiting sides mostly wake on a timer rather than by their peer: a receiver that finds the
// channel empty lingers for a while, taking batches at millisecond ticks, and a send on a full
// channel rechecks at the same ticks. So a steady stream costs no wake-up per batch, and a
// batch waits at most a tick longer than it would with a wake-up each time; closing the
// channel and the last receiver's going still wake everybody at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "text_engine/core/indexer/operation.h"

namespace brennox::indexer {

namespace operation_channel {
struct State;
}

inline constexpr size_t kOperationChannelCapacity = 10000;  // batches

class OperationReceiver;

// Move-only; dropping it closes the channel.
class OperationSender {
 public:
  OperationSender(OperationSender&&) noexcept = default;
  OperationSender& operator=(OperationSender&& other) noexcept;
  ~OperationSender();

  // The batch back when no receiver is left; otherwise it is queued.
  std::optional<AddBatch> send(AddBatch batch) const;

 private:
  friend std::pair<OperationSender, OperationReceiver> operation_channel_new(size_t);
  explicit OperationSender(std::shared_ptr<operation_channel::State> state)
      : state_(std::move(state)) {}
  void close();
  std::shared_ptr<operation_channel::State> state_;
};

// Copies are further receivers of the same channel. Thread-safe.
class OperationReceiver {
 public:
  OperationReceiver(const OperationReceiver& other);
  OperationReceiver& operator=(const OperationReceiver& other);
  OperationReceiver(OperationReceiver&& other) noexcept = default;
  OperationReceiver& operator=(OperationReceiver&& other) noexcept;
  ~OperationReceiver();

  // Waits for a batch while the channel is open and empty; none once it is closed and empty.
  std::optional<AddBatch> recv() const;

  // Waits like recv(), then moves up to `max` batches (at least 1) to the end of `out`, in
  // their order, taking no more than an even share of the queue among the receivers so that
  // the others are not left idle. Returns the number moved: 0 once the channel is closed and
  // empty. One take costs one lock however many batches it moves. The batches in `spent`, if
  // given, are first handed back to the sending side to be destroyed there; `spent` is left
  // empty.
  size_t recv_many(std::vector<AddBatch>& out, size_t max,
                   std::vector<AddBatch>* spent = nullptr) const;

 private:
  friend std::pair<OperationSender, OperationReceiver> operation_channel_new(size_t);
  explicit OperationReceiver(std::shared_ptr<operation_channel::State> state);
  void release();
  std::shared_ptr<operation_channel::State> state_;
};

// A channel that holds at most `capacity` batches (at least 1).
std::pair<OperationSender, OperationReceiver> operation_channel_new(
    size_t capacity = kOperationChannelCapacity);

}  // namespace brennox::indexer
