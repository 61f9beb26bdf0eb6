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

// Busy work of about `us` microseconds on the calling thread.
void spin_for(std::chrono::microseconds us) {
  const auto until = std::chrono::steady_clock::now() + us;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Sends `batches` one-operation batches to 3 receivers, the sender and each receiver doing
// about the given work per batch (none at 0).
void run_three_receivers(benchmark::State& state, int batches, std::chrono::microseconds send_work,
                         std::chrono::microseconds receive_work) {
  for (auto _ : state) {
    auto [sender, receiver] = indexer::operation_channel_new();
    std::vector<std::thread> workers;
    for (int r = 0; r < 3; ++r) {
      workers.emplace_back([rx = receiver, receive_work] {
        while (auto batch = rx.recv()) {
          benchmark::DoNotOptimize(batch->size());
          if (receive_work.count() > 0) spin_for(receive_work);
        }
      });
    }
    {
      indexer::OperationReceiver drop = std::move(receiver);
    }
    for (int i = 0; i < batches; ++i) {
      if (send_work.count() > 0) spin_for(send_work);
      indexer::AddBatch batch;
      batch.push_back(indexer::AddOperation{static_cast<uint64_t>(i), {}});
      benchmark::DoNotOptimize(sender.send(std::move(batch)));
    }
    {
      indexer::OperationSender close = std::move(sender);
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * batches);
}

void BM_OperationChannelThreeReceivers(benchmark::State& state) {
  run_three_receivers(state, 100'000, std::chrono::microseconds(0), std::chrono::microseconds(0));
}
BENCHMARK(BM_OperationChannelThreeReceivers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OperationChannelPacedSender(benchmark::State& state) {
  run_three_receivers(state, 50'000, std::chrono::microseconds(3), std::chrono::microseconds(5));
}
BENCHMARK(BM_OperationChannelPacedSender)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
