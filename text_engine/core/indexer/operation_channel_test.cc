#include "text_engine/core/indexer/operation_channel.h"

#include <atomic>
#include <chrono>
#include <thread>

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
