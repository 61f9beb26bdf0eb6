// FutureResult: the one-shot outcome of an operation that another thread carries out. The
// starting thread keeps the FutureResult and may wait on it; the producing thread holds the
// OneshotSender and sends exactly one outcome, or drops the sender unsent (it ended abnormally
// or never started), which the waiter sees as a SystemError carrying the failure message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "text_engine/core/error/error.h"

namespace brennox::core {

namespace future_detail {

// The channel both ends share. Guarded by mutex.
template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<error::Result<T>> outcome;
  bool sender_gone = false;
};

}  // namespace future_detail

// The sending end. Move-only; sends at most once; destroying it unsent wakes the waiter with
// the failure.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  void send(error::Result<T> outcome) && {
    auto channel = std::move(channel_);
    if (!channel) return;
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->outcome.emplace(std::move(outcome));
    channel->sender_gone = true;
    channel->ready.notify_all();
  }

 private:
  template <typename U>
  friend class FutureResult;
  explicit OneshotSender(std::shared_ptr<future_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {}

  void close() {
    auto channel = std::move(channel_);
    if (!channel) return;
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->sender_gone = true;
    channel->ready.notify_all();
  }

  std::shared_ptr<future_detail::Channel<T>> channel_;
};

// Belongs to the one thread that waits on it. Destroying it unread is allowed.
template <typename T>
class FutureResult {
 public:
  // An in-progress result and its sender. `failure_message` is what a waiter gets (inside a
  // SystemError) when the sender is dropped unsent.
  static std::pair<FutureResult, OneshotSender<T>> create(std::string failure_message) {
    auto channel = std::make_shared<future_detail::Channel<T>>();
    return {FutureResult(channel, std::move(failure_message)), OneshotSender<T>(channel)};
  }

  // A result of an operation that failed before it started.
  static FutureResult failed(error::BrennoxError error) { return FutureResult(std::move(error)); }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Waits up to `timeout` for the outcome; true when it is known. The result stays waitable.
  bool wait_for(std::chrono::milliseconds timeout) const {
    if (failed_) return true;
    std::unique_lock<std::mutex> lock(channel_->mutex);
    return channel_->ready.wait_for(lock, timeout, [&] { return channel_->sender_gone; });
  }

  // Blocks until the outcome is known; no time limit.
  error::Result<T> wait() && {
    if (failed_) return kovadb::unexpected(std::move(*failed_));
    std::unique_lock<std::mutex> lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return channel_->sender_gone; });
    if (channel_->outcome.has_value()) return std::move(*channel_->outcome);
    return kovadb::unexpected(error::BrennoxError::system_error(failure_message_));
  }

 private:
  FutureResult(std::shared_ptr<future_detail::Channel<T>> channel, std::string failure_message)
      : channel_(std::move(channel)), failure_message_(std::move(failure_message)) {}
  explicit FutureResult(error::BrennoxError error)
      : failed_(std::make_unique<error::BrennoxError>(std::move(error))) {}

  // Boxed: the failed form is rare, and a moved result then stays one pointer wide.
  std::unique_ptr<error::BrennoxError> failed_;
  std::shared_ptr<future_detail::Channel<T>> channel_;
  std::string failure_message_;
};

}  // namespace brennox::core
