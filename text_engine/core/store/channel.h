// A bounded, single-producer single-consumer channel: a blocking send that waits while the
// queue is full, and a receive that waits for a message or for the sender to close. Each end
// can leave: a closed sender lets the receiver drain what is queued and then see the end; a
// departed receiver makes every later send fail and drops what is still queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brennox::store {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while `capacity` messages are queued. False, with the message dropped, once the
  // receiver has left.
  bool send(T message) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }

  // The next message; nothing once the sender closed and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return sender_closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return message;
  }

  void close_sender() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  // The receiver leaves; queued messages are destroyed outside the lock.
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(queue_);
      not_full_.notify_all();
    }
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;   // signalled when a message leaves or the receiver goes
  std::condition_variable not_empty_;  // signalled when a message arrives or the sender closes
  std::deque<T> queue_;                // guarded by mu_
  bool sender_closed_ = false;         // guarded by mu_
  bool receiver_gone_ = false;         // guarded by mu_
};

}  // namespace brennox::store
