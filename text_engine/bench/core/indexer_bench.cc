// The delete queue that every record write crosses once (append and cursor advance, 1 and 8
// cursors), and the log merge policy over 10,000 segments.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/indexer/delete_queue.h"
#include "text_engine/core/indexer/merge_policy.h"
#include "text_engine/core/query/weight.h"

namespace {

using namespace brennox;
using indexer::DeleteOperation;

// Each append is published on its own: the cursors reach the end after every operation, the
// least favourable pattern (one block and two link locks per operation).
void BM_DeleteQueueAppendAndAdvance(benchmark::State& state) {
  const int num_cursors = static_cast<int>(state.range(0));
  constexpr int kOps = 10'000;
  for (auto _ : state) {
    indexer::DeleteQueue queue;
    std::vector<indexer::DeleteCursor> cursors;
    for (int c = 0; c < num_cursors; ++c) cursors.push_back(queue.cursor());
    for (int i = 0; i < kOps; ++i) {
      queue.append(DeleteOperation{static_cast<uint64_t>(i), nullptr});
      for (auto& cursor : cursors) {
        benchmark::DoNotOptimize(cursor.current());
        cursor.advance();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_DeleteQueueAppendAndAdvance)->Arg(1)->Arg(8);

void BM_ComputeMergeCandidates(benchmark::State& state) {
  index::SegmentMetaTracker tracker;
  std::vector<index::SegmentMeta> metas;
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint32_t> docs(1, 2'000'000);
  for (int i = 0; i < 10'000; ++i) {
    uint32_t max_doc = docs(rng);
    std::optional<index::DeleteMeta> deletes;
    if (i % 3 == 0) deletes = index::DeleteMeta{max_doc / 10, 1};
    metas.push_back(tracker.track(
        index::InnerSegmentMeta::create(index::SegmentId::generate_random(), max_doc, deletes)));
  }
  indexer::LogMergePolicy policy;
  for (auto _ : state) benchmark::DoNotOptimize(policy.compute_merge_candidates(metas));
}
BENCHMARK(BM_ComputeMergeCandidates)->Unit(benchmark::kMillisecond);

}  // namespace
