#include "text_engine/core/indexer/operation_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/indexer/index_writer_status.h"

namespace brennox::indexer {
namespace {

using namespace std::chrono_literals;

AddBatch batch_of(Opstamp opstamp) {
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, {}});
  return batch;
}

TEST(OperationChannelTest, ReceiversDrainQueuedBatchesAfterSenderGoes) {
  auto [sender, receiver] = operation_channel_new();
  OperationReceiver other = receiver;
  for (Opstamp s : {1, 2, 3}) EXPECT_FALSE(sender.send(batch_of(s)).has_value());
  {
    OperationSender gone = std::move(sender);
  }
  EXPECT_EQ(receiver.recv()->front().opstamp, 1u);
  EXPECT_EQ(other.recv()->front().opstamp, 2u);
  EXPECT_EQ(receiver.recv()->front().opstamp, 3u);
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_FALSE(other.recv().has_value());
}

TEST(OperationChannelTest, SendWithoutReceiverHandsBatchBack) {
  auto [sender, receiver] = operation_channel_new();
  {
    OperationReceiver gone = std::move(receiver);
  }
  auto back = sender.send(batch_of(5));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front().opstamp, 5u);
}

TEST(OperationChannelTest, SendOnFullChannelWaitsForATake) {
  auto [sender, receiver] = operation_channel_new();
  for (size_t i = 0; i < kOperationChannelCapacity; ++i) ASSERT_FALSE(sender.send({}));
  std::atomic<bool> sent{false};
  std::thread t([&, &sender = sender] {
    EXPECT_FALSE(sender.send(batch_of(7)).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  ASSERT_TRUE(receiver.recv().has_value());
  t.join();
  EXPECT_TRUE(sent);
}

TEST(OperationChannelTest, BlockedSenderIsReleasedWhenLastReceiverGoes) {
  auto [sender, receiver] = operation_channel_new(1);
  auto status = make_index_writer_status(std::move(receiver));
  std::optional<OperationReceiver> worker = status->operation_receiver();
  ASSERT_FALSE(sender.send(batch_of(1)));
  std::thread t([&, &sender = sender] { EXPECT_TRUE(sender.send(batch_of(2)).has_value()); });
  std::this_thread::sleep_for(20ms);
  worker.reset();
  {
    IndexWriterBomb bomb(status);
  }  // kills the status, dropping the last receiver
  t.join();
}

TEST(OperationChannelTest, RecvManyTakesAtMostItsShareInOrder) {
  auto [sender, receiver] = operation_channel_new();
  OperationReceiver other = receiver;
  for (Opstamp s = 0; s < 10; ++s) ASSERT_FALSE(sender.send(batch_of(s)).has_value());
  std::vector<AddBatch> out;
  // Two receivers: a take leaves the other receiver at least half of the queue.
  EXPECT_EQ(receiver.recv_many(out, 100), 5u);
  EXPECT_EQ(other.recv_many(out, 2), 2u);  // the asked maximum
  EXPECT_EQ(other.recv_many(out, 0), 1u);  // at least one
  {
    OperationSender gone = std::move(sender);
  }
  EXPECT_EQ(receiver.recv_many(out, 100), 1u);  // ceil(2 / 2)
  EXPECT_EQ(receiver.recv_many(out, 100), 1u);
  EXPECT_EQ(receiver.recv_many(out, 100), 0u);  // closed and drained
  ASSERT_EQ(out.size(), 10u);
  for (Opstamp s = 0; s < 10; ++s) EXPECT_EQ(out[s].front().opstamp, s);
}

// The queue grows in steps up to a capacity that is no power of two and wraps around inside
// its slots; batches still come out in the order sent.
TEST(OperationChannelTest, QueueKeepsOrderAcrossGrowthAndWrapping) {
  auto [sender, receiver] = operation_channel_new(100);
  std::vector<AddBatch> out;
  Opstamp next_sent = 0;
  Opstamp next_taken = 0;
  for (size_t round = 0; round < 5; ++round) {
    while (next_sent - next_taken < 100) ASSERT_FALSE(sender.send(batch_of(next_sent++)));
    // Full: take a part, so that the next sends wrap around.
    for (size_t take = 0; take < 30 + 10 * round; take += out.size()) {
      out.clear();
      ASSERT_GT(receiver.recv_many(out, 7), 0u);
      for (const AddBatch& batch : out) EXPECT_EQ(batch.front().opstamp, next_taken++);
    }
  }
  {
    OperationSender gone = std::move(sender);
  }
  for (out.clear(); receiver.recv_many(out, 1000) > 0;) {
  }
  ASSERT_FALSE(out.empty());
  for (const AddBatch& batch : out) EXPECT_EQ(batch.front().opstamp, next_taken++);
  EXPECT_EQ(next_taken, next_sent);
}

// Batches handed back with a take leave the receiver and never come out again, whether the
// sender is still there to destroy them or already gone (they go with the channel).
TEST(OperationChannelTest, BatchesHandedBackAreNeverReceivedAgain) {
  auto [sender, receiver] = operation_channel_new();
  std::vector<AddBatch> taken;
  std::vector<AddBatch> spent;
  for (Opstamp s = 0; s < 6; ++s) ASSERT_FALSE(sender.send(batch_of(s)));
  ASSERT_EQ(receiver.recv_many(taken, 4, &spent), 4u);
  for (int round = 0; round < 2; ++round) {
    spent.swap(taken);
    ASSERT_FALSE(sender.send(batch_of(6 + round)));  // destroys what was handed back before
    taken.clear();
    ASSERT_GT(receiver.recv_many(taken, 100, &spent), 0u);
    EXPECT_TRUE(spent.empty());
  }
  std::vector<Opstamp> seen;
  for (const AddBatch& batch : taken) seen.push_back(batch.front().opstamp);
  EXPECT_EQ(seen, (std::vector<Opstamp>{7}));
  {
    OperationSender gone = std::move(sender);
  }
  spent.swap(taken);
  taken.clear();
  EXPECT_EQ(receiver.recv_many(taken, 100, &spent), 0u);
  EXPECT_TRUE(spent.empty());
  EXPECT_TRUE(taken.empty());
}

// Several receivers on a small channel, so that the sender keeps filling it and the receivers
// keep finding it empty: every batch reaches exactly one receiver, each receiver in send order,
// whether it takes batches one at a time or several at once.
TEST(OperationChannelTest, EveryBatchReachesOneReceiverInOrder) {
  constexpr Opstamp kBatches = 20'000;
  auto [sender, receiver] = operation_channel_new(8);
  std::vector<std::vector<Opstamp>> seen(4);
  std::vector<std::thread> receivers;
  for (size_t r = 0; r < seen.size(); ++r) {
    receivers.emplace_back([&mine = seen[r], rx = receiver, many = r % 2 == 1] {
      if (!many) {
        while (auto batch = rx.recv()) mine.push_back(batch->front().opstamp);
        return;
      }
      std::vector<AddBatch> taken;
      while (rx.recv_many(taken, 3) > 0) {
        for (const AddBatch& batch : taken) mine.push_back(batch.front().opstamp);
        taken.clear();
      }
    });
  }
  {
    OperationReceiver gone = std::move(receiver);
  }
  for (Opstamp s = 0; s < kBatches; ++s) {
    ASSERT_FALSE(sender.send(batch_of(s)).has_value());
    if (s % 1000 == 0) std::this_thread::sleep_for(2ms);  // let the receivers run dry
  }
  {
    OperationSender gone = std::move(sender);
  }
  for (auto& t : receivers) t.join();
  std::vector<Opstamp> all;
  for (const auto& mine : seen) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kBatches);
  for (Opstamp s = 0; s < kBatches; ++s) ASSERT_EQ(all[s], s);
}

// Receivers that waited past their lingering (they sleep until woken) still get a batch sent
// later, and the closing wakes the others.
TEST(OperationChannelTest, LongIdleReceiversWakeForABatchAndForTheClosing) {
  auto [sender, receiver] = operation_channel_new();
  std::atomic<int> got{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 2; ++r) {
    receivers.emplace_back([&, rx = receiver] {
      while (auto batch = rx.recv()) {
        EXPECT_EQ(batch->front().opstamp, 9u);
        ++got;
      }
      ++ended;
    });
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(sender.send(batch_of(9)).has_value());
  for (int i = 0; i < 5000 && got.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(got.load(), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ended.load(), 0);
  {
    OperationSender gone = std::move(sender);
  }
  for (auto& t : receivers) t.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(got.load(), 1);
}

TEST(IndexWriterStatusTest, DefusedBombKeepsStatusAlive) {
  auto [sender, receiver] = operation_channel_new();
  auto status = make_index_writer_status(std::move(receiver));
  IndexWriterBomb bomb(status);
  std::move(bomb).defuse();
  EXPECT_TRUE(status->is_alive());
  EXPECT_TRUE(status->operation_receiver().has_value());
}

TEST(IndexWriterStatusTest, ArmedBombsKillStatusAndEmptyTheSlot) {
  auto [sender, receiver] = operation_channel_new();
  auto status = make_index_writer_status(std::move(receiver));
  {
    IndexWriterBomb bomb(status);
  }
  EXPECT_FALSE(status->is_alive());
  EXPECT_FALSE(status->operation_receiver().has_value());
  EXPECT_TRUE(sender.send(batch_of(1)).has_value());  // no receiver left
  {
    IndexWriterBomb second(status);
  }
  EXPECT_FALSE(status->is_alive());
  EXPECT_FALSE(status->operation_receiver().has_value());
}

}  // namespace
}  // namespace brennox::indexer
