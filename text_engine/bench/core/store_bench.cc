// The document store beside plain liblz4 over the same 16 KB raw blocks:
//   - writing a store with LZ4 on the dedicated compressor thread and on the caller's thread,
//     beside LZ4_compress_default alone over the raw blocks of the same documents;
//   - doc_bytes on a cache hit and on a miss, beside LZ4_decompress_safe of that block.
// Run: build/dev/text_engine/core/brennox_core_bench --benchmark_filter=Store
//        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>

#include "text_engine/core/store/reader.h"
#include "text_engine/core/store/store_test_util.h"
#include "text_engine/core/store/writer.h"

namespace brennox::store {
namespace {

using compressors::Compressor;

constexpr size_t kBlockSize = 16384;

// Synthetic text documents of 100 to 2,000 bytes drawn from a small vocabulary.
const std::vector<std::vector<uint8_t>>& documents() {
  // The lambda runs once, on the first call. Later calls return the same vector, so the writers,
  // the readers and the byte counts here agree on one set of documents.
  static const auto docs = [] {
    const char* words[] = {"store",    "block", "index", "vector",  "search",
                           "the",      "of",    "query", "segment", "merge",
                           "document", "field", "value", "layer",   "cache"};
    // The fixed seed and plain % draws, rather than a standard distribution, give the same
    // documents with any standard library.
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> out;
    size_t total = 0;
    while (total < (8u << 20)) {
      std::string text;
      // A lower bound of 100 to 1,999 bytes: whole words are added until it is reached, so a text
      // may end up to 8 bytes past it, as when "document" and its space are added at len - 1.
      const size_t len = 100 + rng() % 1900;
      while (text.size() < len) {
        // The 15 must stay equal to the number of entries in words.
        text += words[rng() % 15];
        text += ' ';
      }
      total += text.size();
      out.emplace_back(text.begin(), text.end());
    }
    return out;
  }();
  return docs;
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& d : documents()) n += d.size();
  return n;
}

std::vector<uint8_t> write_store(Compressor c, bool dedicated) {
  auto state = std::make_shared<testing::SinkState>();
  // About twice the size of the document text, so that growing this vector should not add to the
  // timed writes.
  state->bytes.reserve(16u << 20);
  auto writer = StoreWriter::create(testing::sink_into(state), c, kBlockSize, dedicated).value();
  for (const auto& d : documents()) (void)writer.store_raw(d);
  (void)writer.close();
  // Taken after close, when the writer has finished its output. The move is explicit because a
  // plain return of a member reached through a pointer would copy it.
  return std::move(state->bytes);
}

// The raw blocks the writer builds from documents(): read back from an uncompressed store.
const std::vector<common::SharedBytes>& raw_blocks() {
  static const auto blocks = [] {
    // The same documents and block size as the LZ4 store, but uncompressed, so that read_block
    // yields the bytes LZ4 would be given.
    auto reader =
        StoreReader::open(common::FileSlice::from(write_store(Compressor::kNone, false)), 0)
            .value();
    std::vector<common::SharedBytes> out;
    for (const Checkpoint& c : reader.checkpoints()) out.push_back(reader.read_block(c).value());
    return out;
  }();
  return blocks;
}

void BM_StoreWriteLz4(benchmark::State& state) {
  const bool dedicated = state.range(0) != 0;
  // Generates the documents before the loop, so the first iteration does not pay for it.
  documents();
  for (auto _ : state) benchmark::DoNotOptimize(write_store(Compressor::kLz4, dedicated));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  state.SetLabel(dedicated ? "dedicated thread" : "caller's thread");
}
// Real time is needed because CPU time covers the benchmark's own thread by default and would miss
// the work of the dedicated thread.
BENCHMARK(BM_StoreWriteLz4)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorePlainLz4Compress(benchmark::State& state) {
  const auto& blocks = raw_blocks();
  // Sized for a block of up to 65,536 bytes, four times the nominal size, and reused so that the
  // loop allocates nothing.
  std::vector<char> out(LZ4_compressBound(static_cast<int>(kBlockSize * 4)));
  for (auto _ : state) {
    for (const auto& b : blocks) {
      benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(b.data()),
                                                    out.data(), static_cast<int>(b.size()),
                                                    static_cast<int>(out.size())));
    }
  }
  // Counts document bytes, not block bytes, so the rate divides the same amount by time as
  // BM_StoreWriteLz4 does.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_StorePlainLz4Compress)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ReadFixture {
  std::vector<uint8_t> bytes = write_store(Compressor::kLz4, false);
  uint32_t doc = 40;  // a document of an early full block
};
ReadFixture& read_fixture() {
  // Written on the first call and shared by the read benchmarks, which call it before their timed
  // loops.
  static ReadFixture f;
  return f;
}

void BM_StoreDocBytesHit(benchmark::State& state) {
  auto reader = StoreReader::open(common::FileSlice::from(read_fixture().bytes), 100).value();
  (void)reader.doc_bytes(read_fixture().doc);
  // The call before the loop has already loaded this document's block, and the same document is
  // asked for again, so the loop measures hits.
  for (auto _ : state) benchmark::DoNotOptimize(reader.doc_bytes(read_fixture().doc));
}
BENCHMARK(BM_StoreDocBytesHit);

void BM_StoreDocBytesMiss(benchmark::State& state) {
  // With a cache size of 0 no block is kept between calls, so each iteration fetches and
  // decompresses it again.
  auto reader = StoreReader::open(common::FileSlice::from(read_fixture().bytes), 0).value();
  for (auto _ : state) benchmark::DoNotOptimize(reader.doc_bytes(read_fixture().doc));
}
BENCHMARK(BM_StoreDocBytesMiss);

void BM_StorePlainLz4DecompressBlock(benchmark::State& state) {
  auto reader = StoreReader::open(common::FileSlice::from(read_fixture().bytes), 0).value();
  const Checkpoint c = *reader.locate(read_fixture().doc);
  common::SharedBytes stored = reader.block_data().value().slice(static_cast<size_t>(c.byte_start),
                                                                 static_cast<size_t>(c.byte_end));
  // A stored block opens with its raw length in 4 bytes, and the LZ4 data follows. memcpy reads
  // the length without requiring aligned data.
  uint32_t raw_len;
  std::memcpy(&raw_len, stored.data(), 4);
  std::vector<char> out(raw_len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                                 out.data(), static_cast<int>(stored.size() - 4),
                                                 static_cast<int>(raw_len)));
  }
  state.SetLabel(std::to_string(raw_len) + " raw bytes");
}
BENCHMARK(BM_StorePlainLz4DecompressBlock);

}  // namespace
}  // namespace brennox::store
