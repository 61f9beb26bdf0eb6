// The operation channel that every record write crosses once: one sender, 3 receivers.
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

}  // namespace
