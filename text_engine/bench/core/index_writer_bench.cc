// The index writer end to end, beside SQLite FTS5 on the same texts:
//   - BM_IndexWriter/workers/budget_mb: 100,000 documents of about 1 KB (the database's text
//     schema: "id" raw and stored, "text" default with positions) added through an IndexWriter
//     on a RAM directory with 1 or 3 workers (processor count injected), commit included;
//   - BM_IndexWriterFts5: the same (id, text) pairs into an in-memory FTS5 table, one
//     transaction;
//   - BM_EmptyCommit/ram, BM_EmptyCommit/mmap: a commit with nothing to commit (every worker
//     joined and replaced, meta.json rewritten), on RAM and on an on-disk directory of one
//     committed segment;
//   - BM_AtomicReplaceThreeSyncs: the on-disk peer of an empty commit, one small file written
//     to a temporary name, synced, renamed over the old one, with a directory sync before and
//     after.
// CPU columns are the whole process's (every worker and compressor thread).
// Run: build/release/text_engine/core/brennox_core_bench
//        --benchmark_filter='IndexWriter|EmptyCommit|AtomicReplace' --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/bench/core/fts5_bench_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/indexer/parallelism.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer {
namespace {

constexpr size_t kDocs = bench::kIndexingDocs;

using Corpus = bench::KilobyteCorpus;
using bench::indexing_corpus;

using bench::must;

index::Index create_index(std::unique_ptr<directory::Directory> directory) {
  index::IndexBuilder builder;
  builder.set_schema(::brennox::testing::system_text_schema());
  return must(builder.create(std::move(directory)), "create index");
}

schema::document::CompactDoc make_doc(size_t d) {
  schema::document::CompactDoc doc;
  (void)doc.add_text(0, indexing_corpus().ids[d]);
  (void)doc.add_text(1, indexing_corpus().texts[d]);
  return doc;
}

ScopedParallelismOverride processors(size_t n) {
  return ScopedParallelismOverride([n]() -> error::Result<size_t> { return n; });
}

void BM_IndexWriter(benchmark::State& state) {
  const size_t workers = static_cast<size_t>(state.range(0));
  const uint64_t budget = static_cast<uint64_t>(state.range(1)) * 1'000'000;
  const Corpus& c = indexing_corpus();
  auto guard = processors(workers);
  for (auto _ : state) {
    state.PauseTiming();
    index::Index idx = create_index(std::make_unique<directory::RamDirectory>());
    std::vector<schema::document::CompactDoc> docs;
    docs.reserve(kDocs);
    for (size_t d = 0; d < kDocs; ++d) docs.push_back(make_doc(d));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    IndexWriter writer = must(idx.writer(budget), "writer");
    for (auto& doc : docs) {
      if (!writer.add_document(std::move(doc))) state.SkipWithError("add_document failed");
    }
    const auto added = std::chrono::steady_clock::now();
    if (!writer.commit()) state.SkipWithError("commit failed");
    const auto committed = std::chrono::steady_clock::now();
    state.PauseTiming();
    // Where the time goes: queuing every document on the caller's thread, then the commit
    // (the workers' remaining batches, their last segments, the commit job).
    state.counters["add_s"] = std::chrono::duration<double>(added - start).count();
    state.counters["commit_s"] = std::chrono::duration<double>(committed - added).count();
    state.counters["segments"] =
        static_cast<double>(must(idx.load_metas(), "metas").segments.size());
    {
      IndexWriter dropped = std::move(writer);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_IndexWriter)
    ->ArgNames({"workers", "budget_mb"})
    ->Args({1, 50})
    ->Args({3, 50})
    ->Args({3, 150})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

#if BRENNOX_BENCH_HAVE_SQLITE
void BM_IndexWriterFts5(benchmark::State& state) {
  bench::fts5_insert_corpus(state, indexing_corpus());
}
BENCHMARK(BM_IndexWriterFts5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
#endif

// A directory on the disk that holds the build, not a RAM-backed /tmp, so that syncs cost
// what they cost for a database file.
std::filesystem::path bench_dir(const char* name) {
  std::filesystem::path dir =
      std::filesystem::current_path() / (std::string("brennox_bench_") + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_EmptyCommit(benchmark::State& state) {
  const bool on_disk = state.range(0) == 1;
  std::filesystem::path dir;
  std::unique_ptr<directory::Directory> directory;
  if (on_disk) {
    dir = bench_dir("empty_commit");
    directory = std::make_unique<directory::MmapDirectory>(
        must(directory::MmapDirectory::open(dir), "open directory"));
  } else {
    directory = std::make_unique<directory::RamDirectory>();
  }
  auto guard = processors(3);
  {
    index::Index idx = create_index(std::move(directory));
    IndexWriter writer = must(idx.writer(50'000'000), "writer");
    for (size_t d = 0; d < 1'000; ++d) (void)writer.add_document(make_doc(d));
    (void)must(writer.commit(), "first commit");
    for (auto _ : state) {
      if (!writer.commit()) state.SkipWithError("commit failed");
    }
  }
  if (on_disk) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmptyCommit)
    ->ArgName("mmap")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_AtomicReplaceThreeSyncs(benchmark::State& state) {
  const std::filesystem::path dir = bench_dir("atomic_replace");
  const std::string body(1'500, 'x');  // about the size of a small meta.json
  const std::filesystem::path target = dir / "meta.json";
  const std::filesystem::path temp = dir / "meta.json.tmp";
  for (auto _ : state) {
    sync_dir(dir);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
        ::fsync(fd) != 0) {
      std::abort();
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    sync_dir(dir);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicReplaceThreeSyncs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brennox::indexer
