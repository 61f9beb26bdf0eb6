// The index reader: taking the current searcher from 8 threads while a reload publishes a new
// one every millisecond, beside a plain shared_ptr copy and an atomic<shared_ptr> load under
// the same load; a reload of 50 segments in memory; the BM25 statistics over 20 segments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/index/segment_fixture_test_util.h"
#include "text_engine/core/reader/index_reader.h"
#include "text_engine/testing/text_schema.h"

namespace {

using brennox::core::Searcher;
using brennox::core::SearcherInner;
using brennox::index::Index;
using brennox::index::SegmentMeta;
using brennox::index::testing::FixtureDoc;
using brennox::reader::IndexReader;
using brennox::reader::ReloadPolicy;

// Google Benchmark calls this with one value per repetition. Taking the smallest keeps the
// repetition least disturbed by other load. The vector must not be empty, because the result of
// min_element is dereferenced.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// An in-memory index of `num_segments` segments of `docs_per_segment` documents each.
Index index_with(size_t num_segments, size_t docs_per_segment) {
  Index index = brennox::index::testing::ram_index(::brennox::testing::system_text_schema());
  std::vector<SegmentMeta> segments;
  for (size_t s = 0; s < num_segments; ++s) {
    std::vector<FixtureDoc> docs;
    for (size_t d = 0; d < docs_per_segment; ++d) {
      // Ids run on across segments, so they stay unique: with 20 documents per segment, document 3
      // of segment 2 gets "r43". Every text contains "fox", so a lookup of that word has matches
      // in each segment.
      docs.push_back(
          FixtureDoc::of({{0, "r" + std::to_string(s * docs_per_segment + d)},
                          {1, "the quick brown fox w" + std::to_string(d % 7) + " jumps"}}));
    }
    segments.push_back(brennox::index::testing::write_segment(index, docs));
  }
  brennox::index::testing::commit(index, segments);
  return index;
}

IndexReader manual_reader(const Index& index) {
  return std::move(*index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into());
}

// A reader whose searcher a background thread replaces every millisecond, for the whole run.
struct Reloading {
  Index index = index_with(4, 20);
  IndexReader reader = manual_reader(index);
  // Taken before the reloader starts and never reassigned, so the benchmark threads can all copy
  // it without synchronisation.
  std::shared_ptr<const SearcherInner> fixed = reader.searcher().inner();
  // Starts from `fixed`, so a load that comes before the first store still gets a searcher.
  std::atomic<std::shared_ptr<const SearcherInner>> swapped{fixed};
  std::atomic<bool> stop{false};
  // Declared last because members are initialised in order and the thread uses `stop`, `reader`
  // and `swapped` as soon as it starts.
  std::thread reloader{[this] {
    while (!stop.load()) {
      (void)reader.reload();
      swapped.store(reader.searcher().inner());
      // The pause comes after the reload, so one round takes the reload's time plus at least 1 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  ~Reloading() {
    // The flag must be set before the join, or the join would wait forever. Joining in the
    // destructor body ends the thread while the members it uses still exist.
    stop = true;
    reloader.join();
  }
};

Reloading& reloading() {
  // The first caller builds this, and the other benchmark threads wait for it. It lives until the
  // process exits, so the reloader also runs behind benchmarks that come later.
  static Reloading env;
  return env;
}

void BM_IndexReaderSearcher(benchmark::State& state) {
  Reloading& env = reloading();
  for (auto _ : state) {
    Searcher s = env.reader.searcher();
    benchmark::DoNotOptimize(s);
  }
}

// The peer: copying a shared_ptr that nobody replaces, under the same reloads.
void BM_PlainSharedPtrCopy(benchmark::State& state) {
  Reloading& env = reloading();
  for (auto _ : state) {
    std::shared_ptr<const SearcherInner> s = env.fixed;
    benchmark::DoNotOptimize(s);
  }
}

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  Reloading& env = reloading();
  for (auto _ : state) {
    // The loaded pointer shares ownership, so the searcher stays valid even if the reloader stores
    // another one meanwhile. Releasing it at the end of the body is timed too.
    std::shared_ptr<const SearcherInner> s = env.swapped.load();
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_IndexReaderSearcher)->Threads(8)->Repetitions(7)->ComputeStatistics("min", min_of);
BENCHMARK(BM_PlainSharedPtrCopy)->Threads(8)->Repetitions(7)->ComputeStatistics("min", min_of);
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(8)->Repetitions(7)->ComputeStatistics("min", min_of);

void BM_Reload50Segments(benchmark::State& state) {
  Index index = index_with(50, 20);
  // Nothing is committed after this, so each timed reload meets the same 50 segments.
  IndexReader reader = manual_reader(index);
  for (auto _ : state) {
    if (!reader.reload()) state.SkipWithError("reload failed");
  }
}
BENCHMARK(BM_Reload50Segments)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);

void BM_DocFreqAndTotalTokens20Segments(benchmark::State& state) {
  Index index = index_with(20, 50);
  IndexReader reader = manual_reader(index);
  // Taken once outside the loop, so only the two statistics calls are timed.
  Searcher searcher = reader.searcher();
  const auto term = brennox::schema::Term::with_bytes_and_field_and_payload(
      brennox::schema::Type::kStr, brennox::schema::Field(1), "fox");
  for (auto _ : state) {
    auto df = searcher.doc_freq(term);
    auto tokens = searcher.total_num_tokens(brennox::schema::Field(1));
    benchmark::DoNotOptimize(df);
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_DocFreqAndTotalTokens20Segments)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);

}  // namespace
