// The operation channel that every record write crosses once: one sender, 3 receivers.
//   - BM_OperationChannelThreeReceivers: batches sent as fast as the channel takes them;
//   - BM_OperationChannelPacedSender: a sender slower than its receivers, as when records with
//     texts are written one by one: about 3 us of the sender's own work per batch, about 5 us
//     of a receiver's per batch, so the receivers keep finding the channel empty. The CPU
//     column is the sender's thread (what the writing caller pays).
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/indexer/operation_channel.h"

namespace {

using namespace brennox;

void BM_OperationChannelThreeReceivers(benchmark::State& state) {
  constexpr int kBatches = 100'000;
  for (auto _ : state) {
    auto [sender, receiver] = indexer::operation_channel_new();
    std::vector<std::thread> workers;
    for (int r = 0; r < 3; ++r) {
      workers.emplace_back([rx = receiver] {
        while (auto batch = rx.recv()) benchmark::DoNotOptimize(batch->size());
      });
    }
    {
      indexer::OperationReceiver drop = std::move(receiver);
    }
    for (int i = 0; i < kBatches; ++i) {
      indexer::AddBatch batch;
      batch.push_back(indexer::AddOperation{static_cast<uint64_t>(i), {}});
      benchmark::DoNotOptimize(sender.send(std::move(batch)));
    }
    {
      indexer::OperationSender close = std::move(sender);
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}
BENCHMARK(BM_OperationChannelThreeReceivers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Busy work of about `us` microseconds on the calling thread.
void spin_for(std::chrono::microseconds us) {
  const auto until = std::chrono::steady_clock::now() + us;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_OperationChannelPacedSender(benchmark::State& state) {
  constexpr int kBatches = 50'000;
  using std::chrono::microseconds;
  for (auto _ : state) {
    auto [sender, receiver] = indexer::operation_channel_new();
    std::vector<std::thread> workers;
    for (int r = 0; r < 3; ++r) {
      workers.emplace_back([rx = receiver] {
        while (auto batch = rx.recv()) spin_for(microseconds(5));
      });
    }
    {
      indexer::OperationReceiver drop = std::move(receiver);
    }
    for (int i = 0; i < kBatches; ++i) {
      spin_for(microseconds(3));
      indexer::AddBatch batch;
      batch.push_back(indexer::AddOperation{static_cast<uint64_t>(i), {}});
      benchmark::DoNotOptimize(sender.send(std::move(batch)));
    }
    {
      indexer::OperationSender close = std::move(sender);
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}
BENCHMARK(BM_OperationChannelPacedSender)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
