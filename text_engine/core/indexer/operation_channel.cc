#include "text_engine/core/indexer/operation_channel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>

namespace brennox::indexer {

namespace {

using namespace std::chrono_literals;

// Wake-ups cost a system call on the waking side and a context switch on the woken one; paid
// per batch, they would cost about as much as indexing a small document. So a receiver that
// found the channel empty first lingers, waiting with a timeout and taking whatever arrived in
// the meantime, and a sender waiting on a full channel rechecks on a timer as well: neither
// needs its peer to wake it per batch.
constexpr auto kWaitTick = 1ms;
// Ticks a receiver lingers before it sleeps until a sender or the closing wakes it.
constexpr int kLingerTicks = 20;
// A lingering receiver is woken early once this many batches wait.
constexpr size_t kWakeBatch = 64;

// The first ring of a channel that gets batches; it doubles up to the channel's capacity.
constexpr size_t kFirstRingSlots = 16;

}  // namespace

namespace operation_channel {

// The queued batches in a ring of slots that is only reallocated to grow: a queue of nodes
// would allocate on the sending thread and free on the receiving one for every batch.
class BatchRing {
 public:
  explicit BatchRing(size_t max_slots) : max_slots_(max_slots) {}

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // REQUIRES: size() < the capacity given at construction.
  void push_back(AddBatch batch) {
    if (count_ == slots_.size()) grow();
    slots_[wrap(head_ + count_)] = std::move(batch);
    ++count_;
  }

  // Moves the oldest batch to the end of `out`. REQUIRES: !empty().
  void move_front_to(std::vector<AddBatch>& out) {
    out.push_back(std::move(slots_[head_]));
    slots_[head_].clear();
    head_ = wrap(head_ + 1);
    --count_;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    head_ = 0;
    count_ = 0;
  }

 private:
  size_t wrap(size_t i) const { return i >= slots_.size() ? i - slots_.size() : i; }

  void grow() {
    std::vector<AddBatch> bigger(std::min(std::max(kFirstRingSlots, 2 * slots_.size()),
                                          std::max(max_slots_, slots_.size() + 1)));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[wrap(head_ + i)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  const size_t max_slots_;
  std::vector<AddBatch> slots_;
  size_t head_ = 0;  // the slot of the oldest batch
  size_t count_ = 0;
};

struct State {
  explicit State(size_t cap)
      : capacity(cap < 1 ? 1 : cap), refill_at(capacity / 2), queue(capacity) {}
  const size_t capacity;
  // Receivers wake waiting senders when a take brings the queue down to this length.
  const size_t refill_at;
  std::mutex mu;                      // guards the fields below
  std::condition_variable not_empty;  // batches arrived or the sender went
  std::condition_variable not_full;   // room was made or the last receiver went
  BatchRing queue;
  // Batches the receivers are done with, for the sending side to destroy.
  std::vector<AddBatch> spent;
  bool sender_alive = true;
  size_t receivers = 0;
  // Receivers waiting with a timeout, and receivers waiting for a wake-up only.
  size_t lingering_receivers = 0;
  size_t sleeping_receivers = 0;
  // A sleeping receiver was notified and no receiver has woken since.
  bool wake_pending = false;
  size_t waiting_senders = 0;
};
namespace {

// Moves the spent batches into `out`, to be destroyed once the lock is released. REQUIRES: the
// state's lock held.
void take_spent(State& s, std::vector<AddBatch>& out) {
  if (s.spent.empty()) return;
  out.insert(out.end(), std::make_move_iterator(s.spent.begin()),
             std::make_move_iterator(s.spent.end()));
  s.spent.clear();
}

}  // namespace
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
  operation_channel::State& s = *state_;
  // Destroyed after the lock is released (declared before it).
  std::vector<AddBatch> spent;
  std::unique_lock lock(s.mu);
  auto can_send = [&] { return s.receivers == 0 || s.queue.size() < s.capacity; };
  if (!can_send()) {
    ++s.waiting_senders;
    while (!s.not_full.wait_for(lock, kWaitTick, can_send)) {
    }
    --s.waiting_senders;
  }
  if (s.receivers == 0) return batch;
  s.queue.push_back(std::move(batch));
  operation_channel::take_spent(s, spent);
  // Nobody awake to take the batch: wake a sleeper, unless one is already on its way. With a
  // receiver lingering, the batch is taken at its next tick, or sooner once batches pile up.
  bool wake = false;
  if (s.lingering_receivers == 0 && s.sleeping_receivers > 0 && !s.wake_pending) {
    wake = true;
    s.wake_pending = true;
  } else if (s.lingering_receivers + s.sleeping_receivers > 0 && s.queue.size() % kWakeBatch == 0) {
    wake = true;
  }
  lock.unlock();
  if (wake) s.not_empty.notify_one();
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
  std::vector<AddBatch> out;
  if (recv_many(out, 1) == 0) return std::nullopt;
  return std::move(out.front());
}

size_t OperationReceiver::recv_many(std::vector<AddBatch>& out, size_t max,
                                    std::vector<AddBatch>* spent) const {
  operation_channel::State& s = *state_;
  std::unique_lock lock(s.mu);
  if (spent != nullptr && !spent->empty()) {
    s.spent.insert(s.spent.end(), std::make_move_iterator(spent->begin()),
                   std::make_move_iterator(spent->end()));
    spent->clear();  // what is left are moved-from batches
  }
  auto ready = [&] { return !s.queue.empty() || !s.sender_alive; };
  if (!ready()) {
    ++s.lingering_receivers;
    for (int tick = 0; tick < kLingerTicks; ++tick) {
      if (s.not_empty.wait_for(lock, kWaitTick, ready)) break;
    }
    --s.lingering_receivers;
    if (!ready() && !s.spent.empty()) {
      // Nothing came for a while, so no send may come soon to destroy the batches handed
      // back: this receiver, idle anyway, does it.
      std::vector<AddBatch> idle;
      operation_channel::take_spent(s, idle);
      lock.unlock();
      idle.clear();
      lock.lock();
    }
    if (!ready()) {
      // A wake-up still counted as pending went to a receiver that found the batch already
      // taken; left set, it would keep senders from waking anybody while every receiver
      // sleeps, and a batch could wait for the closing.
      s.wake_pending = false;
      ++s.sleeping_receivers;
      // The same holds for each wake-up here that finds nothing to take.
      while (!ready()) {
        s.not_empty.wait(lock);
        s.wake_pending = false;
      }
      --s.sleeping_receivers;
    }
    // Awake again: a later batch may wake another sleeper.
    s.wake_pending = false;
  }
  const size_t before = s.queue.size();
  const size_t share = (before + s.receivers - 1) / std::max<size_t>(s.receivers, 1);
  const size_t take = std::min({before, std::max<size_t>(max, 1), std::max<size_t>(share, 1)});
  for (size_t i = 0; i < take; ++i) s.queue.move_front_to(out);
  const bool wake = s.waiting_senders > 0 && before > s.refill_at && s.queue.size() <= s.refill_at;
  lock.unlock();
  if (wake) s.not_full.notify_all();
  return take;
}

}  // namespace brennox::indexer
