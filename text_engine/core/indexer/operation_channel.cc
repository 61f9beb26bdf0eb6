#include "text_engine/core/indexer/operation_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brennox::indexer {

namespace {
constexpr int kSpinRounds = 64;
}  // namespace

namespace operation_channel {
struct State {
  explicit State(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const size_t capacity;
  std::mutex mu;                      // guards the fields below
  std::condition_variable not_empty;  // a batch arrived or the sender went
  std::condition_variable not_full;   // a batch was taken or the last receiver went
  std::deque<AddBatch> queue;
  bool sender_alive = true;
  size_t receivers = 0;
  // Threads blocked in recv and in send: a notification costs a system call, so it is sent
  // only when somebody waits.
  size_t waiting_receivers = 0;
  size_t waiting_senders = 0;
};
}  // namespace operation_channel

std::pair<OperationSender, OperationReceiver> operation_channel_new(size_t capacity) {
  auto state = std::make_shared<operation_channel::State>(capacity);
  return {OperationSender(state), OperationReceiver(state)};
}

OperationSender& OperationSender::operator=(OperationSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OperationSender::~OperationSender() { close(); }

void OperationSender::close() {
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
  }
  state_->not_empty.notify_all();
  state_.reset();
}

std::optional<AddBatch> OperationSender::send(AddBatch batch) const {
  std::unique_lock lock(state_->mu);
  auto can_send = [&] { return state_->receivers == 0 || state_->queue.size() < state_->capacity; };
  if (!can_send()) {
    ++state_->waiting_senders;
    state_->not_full.wait(lock, can_send);
    --state_->waiting_senders;
  }
  if (state_->receivers == 0) return batch;
  state_->queue.push_back(std::move(batch));
  const bool wake = state_->waiting_receivers > 0;
  lock.unlock();
  if (wake) state_->not_empty.notify_one();
  return std::nullopt;
}

OperationReceiver::OperationReceiver(std::shared_ptr<operation_channel::State> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
}

OperationReceiver::OperationReceiver(const OperationReceiver& other)
    : OperationReceiver(other.state_) {}

OperationReceiver& OperationReceiver::operator=(const OperationReceiver& other) {
  if (this != &other) *this = OperationReceiver(other);
  return *this;
}

OperationReceiver& OperationReceiver::operator=(OperationReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OperationReceiver::~OperationReceiver() { release(); }

void OperationReceiver::release() {
  if (state_ == nullptr) return;
  bool last;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->receivers == 0;
    // Nobody can take the queued batches any more.
    if (last) state_->queue.clear();
  }
  // A sender waiting on a full channel must learn that nobody will take its batch.
  if (last) state_->not_full.notify_all();
  state_.reset();
}

std::optional<AddBatch> OperationReceiver::recv() const {
  std::unique_lock lock(state_->mu);
  auto ready = [&] { return !state_->queue.empty() || !state_->sender_alive; };
  // A short spin before sleeping: under a steady stream a batch usually arrives within a few
  // rounds, and sleeping costs the sender a wake-up call per batch.
  for (int spin = 0; spin < kSpinRounds && !ready(); ++spin) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  if (!ready()) {
    ++state_->waiting_receivers;
    state_->not_empty.wait(lock, ready);
    --state_->waiting_receivers;
  }
  if (state_->queue.empty()) return std::nullopt;
  AddBatch batch = std::move(state_->queue.front());
  state_->queue.pop_front();
  const bool wake = state_->waiting_senders > 0;
  lock.unlock();
  if (wake) state_->not_full.notify_one();
  return batch;
}

}  // namespace brennox::indexer
