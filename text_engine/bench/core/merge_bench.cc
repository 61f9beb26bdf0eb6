// Merging segments, beside indexing the same documents:
//   - BM_MergeEightSegments/deletes:0: 8 segments of 10,000 documents of about 1 KB (the
//     database's text schema, the text also stored) without deletes merged into one: document
//     stores stacked, column store in stacked order. The counter lz4_blocks is the number of blocks
//     LZ4 compressed during the merge (0: stacking copies the compressed blocks);
//   - BM_MergeEightSegments/deletes:1: the same segments with one deleted document each:
//     shuffled order, every document copied and recompressed;
//   - BM_CancelMergeEightSegments/at_percent:N: the merge with deletes told to stop once N % of
//     its time passed: the time from the flag to its return;
//   - BM_IndexEightyThousand: the index writer indexing the same 80,000 documents with one
//     worker, commit included (the work a merge saves compared with indexing again).
// All on a RAM directory; the inputs are built once.
// Run: build/release/text_engine/core/brennox_core_bench
//        --benchmark_filter='MergeEightSegments|IndexEightyThousand' --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/fastfield/alive_bitset.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/indexer/merger.h"
#include "text_engine/core/indexer/parallelism.h"
#include "text_engine/core/indexer/segment_serializer.h"
#include "text_engine/core/indexer/segment_writer.h"
#include "text_engine/core/store/writer.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

constexpr size_t kSegments = 8;
constexpr size_t kDocsPerSegment = 10'000;
constexpr size_t kDocs = kSegments * kDocsPerSegment;

using bench::must;

using Corpus = bench::KilobyteCorpus;

const Corpus& corpus() {
  static const Corpus c = bench::make_kilobyte_corpus(kDocs);
  return c;
}

schema::document::CompactDoc make_doc(size_t d) {
  schema::document::CompactDoc doc;
  (void)doc.add_text(0, corpus().ids[d]);
  (void)doc.add_text(1, corpus().texts[d]);
  return doc;
}

// The database's text schema with the text stored too, so that the document store holds the
// whole kilobyte and stacking has something to save.
schema::Schema bench_schema() { return ::brennox::testing::id_text_schema(/*text_stored=*/true); }

index::Index create_index() {
  index::IndexBuilder builder;
  builder.set_schema(bench_schema());
  return must(builder.create(std::make_unique<directory::RamDirectory>()), "create index");
}

// The index and its two sets of 8 input segments, without and with one delete each.
struct Inputs {
  index::Index index = create_index();
  std::vector<index::SegmentMeta> without_deletes;
  std::vector<index::SegmentMeta> with_deletes;
};

index::SegmentMeta write_segment(const index::Index& idx, size_t first) {
  index::Segment segment = idx.new_segment();
  SegmentWriter writer = must(SegmentWriter::for_segment(400'000'000, segment), "segment writer");
  for (size_t d = first; d < first + kDocsPerSegment; ++d) {
    if (!writer.add_document(AddOperation{d, make_doc(d)})) std::abort();
  }
  (void)must(std::move(writer).finish_segment(), "finish segment");
  return segment.with_document_count(static_cast<uint32_t>(kDocsPerSegment)).meta();
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    for (size_t s = 0; s < kSegments; ++s) {
      out.without_deletes.push_back(write_segment(out.index, s * kDocsPerSegment));
      index::SegmentMeta meta = write_segment(out.index, s * kDocsPerSegment);
      common::BitSet alive = common::BitSet::with_max_value_and_full(meta.max_doc());
      alive.remove(static_cast<uint32_t>(s * 997 % kDocsPerSegment));
      index::SegmentMeta deleted = meta.with_deletes(1, 1);
      (void)must(fastfield::write_alive_bitset_if_grown(
                     alive, 0, out.index.directory(),
                     deleted.relative_path(index::SegmentFileKind::kDelete)),
                 "write deletes");
      out.with_deletes.push_back(deleted);
    }
    return out;
  }();
  return in;
}

void BM_MergeEightSegments(benchmark::State& state) {
  const Inputs& in = inputs();
  const bool deletes = state.range(0) == 1;
  const std::vector<index::SegmentMeta>& metas = deletes ? in.with_deletes : in.without_deletes;
  uint64_t compressed = 0;
  for (auto _ : state) {
    const uint64_t before = store::lz4_blocks_compressed();
    std::vector<index::Segment> segments;
    for (const auto& m : metas) segments.push_back(in.index.segment(m));
    IndexMerger merger = must(IndexMerger::open(in.index.schema(), segments), "open merger");
    index::Segment out = in.index.new_segment();
    SegmentSerializer serializer = must(SegmentSerializer::for_segment(out), "serializer");
    const uint32_t num_docs = must(std::move(merger).write(std::move(serializer)), "merge");
    compressed += store::lz4_blocks_compressed() - before;
    state.PauseTiming();
    if (num_docs != kDocs - (deletes ? kSegments : 0)) state.SkipWithError("wrong document count");
    for (const auto& path : out.with_document_count(num_docs).meta().file_paths()) {
      (void)in.index.directory().delete_file(path);
    }
    state.ResumeTiming();
  }
  state.counters["lz4_blocks"] =
      static_cast<double>(compressed) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_MergeEightSegments)
    ->ArgName("deletes")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Opens the merge of the 8 segments with deletes into a new segment of the index.
struct MergeWithDeletes {
  explicit MergeWithDeletes(const Inputs& in)
      : out(in.index.new_segment()), merger([&] {
          std::vector<index::Segment> segments;
          for (const auto& m : in.with_deletes) segments.push_back(in.index.segment(m));
          return must(IndexMerger::open(in.index.schema(), segments), "open merger");
        }()) {}
  // Writes it and deletes its files; true when it ended without error.
  bool write_and_delete(const Inputs& in) {
    SegmentSerializer serializer = must(SegmentSerializer::for_segment(out), "serializer");
    const bool ok = std::move(merger).write(std::move(serializer)).has_value();
    for (const auto& path : out.meta().file_paths()) (void)in.index.directory().delete_file(path);
    return ok;
  }
  index::Segment out;
  IndexMerger merger;
};

// Stopping that merge: a second thread sets the merge's cancellation flag once
// `state.range(0)` percent of a whole merge's time (measured first, once) have passed; the time
// is from the flag to the write's return. An iteration whose merge ended first is an error.
void BM_CancelMergeEightSegments(benchmark::State& state) {
  const Inputs& in = inputs();
  static const auto whole = [&] {
    MergeWithDeletes merge(in);
    const auto start = std::chrono::steady_clock::now();
    (void)merge.write_and_delete(in);
    return std::chrono::steady_clock::now() - start;
  }();
  const auto delay = whole * state.range(0) / 100;
  for (auto _ : state) {
    MergeWithDeletes merge(in);
    std::atomic<bool> cancelled{false};
    merge.merger.cancel_when(&cancelled);
    std::atomic<int64_t> flagged_at{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      flagged_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancelled = true;
    });
    const bool stopped = !merge.write_and_delete(in);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    const std::chrono::steady_clock::time_point flagged{
        std::chrono::steady_clock::duration(flagged_at.load())};
    if (!stopped || ended < flagged) {
      state.SkipWithError("the merge ended before the flag");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - flagged).count());
  }
}
BENCHMARK(BM_CancelMergeEightSegments)
    ->ArgName("at_percent")
    ->DenseRange(10, 90, 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

void BM_IndexEightyThousand(benchmark::State& state) {
  (void)inputs();  // the same setup cost outside the timing, whatever runs first
  ScopedParallelismOverride one_worker([]() -> error::Result<size_t> { return 1; });
  for (auto _ : state) {
    state.PauseTiming();
    index::Index idx = create_index();
    std::vector<schema::document::CompactDoc> docs;
    docs.reserve(kDocs);
    for (size_t d = 0; d < kDocs; ++d) docs.push_back(make_doc(d));
    state.ResumeTiming();
    IndexWriter writer = must(idx.writer(50'000'000), "writer");
    for (auto& doc : docs) {
      if (!writer.add_document(std::move(doc))) state.SkipWithError("add_document failed");
    }
    if (!writer.commit()) state.SkipWithError("commit failed");
    state.PauseTiming();
    {
      IndexWriter dropped = std::move(writer);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_IndexEightyThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace brennox::indexer
