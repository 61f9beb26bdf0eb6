// Term dictionary and sorted string table: lookups by key and by ordinal, and full streams,
// on 1,000,000 keys.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/termdict/termdict.h"
#include "text_engine/sstable/dictionary.h"
#include "text_engine/sstable/writer.h"

namespace {

using namespace brennox;

// Sorting and removing duplicates gives both builders strictly ascending keys and makes a key's
// index its ordinal. Repeated draws can leave slightly fewer than 1,000,000 keys, so the
// benchmarks use keys().size() and not the constant.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    out.reserve(1'000'000);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1'000'000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.push_back("w" + std::to_string(x % 1'000'000'000'000ull));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return k;
}

const termdict::TermDictionary& dictionary() {
  static const termdict::TermDictionary d = [] {
    common::VecSink sink;
    auto b = termdict::TermDictionaryBuilder::create(sink).value();
    uint64_t post = 0, pos = 0;
    for (size_t i = 0; i < keys().size(); ++i) {
      (void)b.insert_key(keys()[i]);
      // Ranges are laid end to end with slightly varying lengths: entry 0 gets postings 0..40 and
      // positions 0..90, entry 1 gets 40..81 and 90..181. The first field cycles through 1 to 97.
      termdict::TermInfo info{
          static_cast<uint32_t>(i % 97 + 1), {post, post + 40 + i % 13}, {pos, pos + 90 + i % 31}};
      post = info.postings_range.end;
      pos = info.positions_range.end;
      b.insert_value(info);
    }
    (void)b.finish();
    // The bytes are taken from the sink only after finish(), and strip_dictionary_type has to run
    // before open.
    auto body = termdict::strip_dictionary_type(common::FileSlice::from(sink.take())).value();
    return termdict::TermDictionary::open(body).value();
  }();
  return d;
}

// Holds the same keys as dictionary() but with empty values, so its timings cover keys alone.
const sstable::VoidDictionary& table() {
  static const sstable::VoidDictionary t = [] {
    common::VecSink sink;
    sstable::VoidSSTableWriter w(sink);
    for (const std::string& k : keys()) (void)w.insert(k, {});
    (void)w.finish();
    return sstable::VoidDictionary::open(common::FileSlice::from(sink.take())).value();
  }();
  return t;
}

void BM_TermDictionaryGet(benchmark::State& state) {
  // The first call builds the dictionary, here and in the other benchmarks ahead of the timed
  // loop.
  const auto& d = dictionary();
  size_t i = 0;
  for (auto _ : state) {
    // A stride of 7919 scatters the lookups (indexes 0, 7919, 15838, ...) without a random
    // generator in the loop. Each key comes from the list the dictionary was built from.
    benchmark::DoNotOptimize(d.get(keys()[(i++ * 7919) % keys().size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermDictionaryGet);

void BM_TermDictionaryTermInfoFromOrd(benchmark::State& state) {
  const auto& d = dictionary();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.term_info_from_ord((i++ * 7919) % keys().size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermDictionaryTermInfoFromOrd);

void BM_TermDictionaryStreamAll(benchmark::State& state) {
  const auto& d = dictionary();
  for (auto _ : state) {
    // Opening the stream is timed along with the walk over it.
    auto s = d.stream().value();
    size_t n = 0;
    while (s.advance().value()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
}
BENCHMARK(BM_TermDictionaryStreamAll)->Unit(benchmark::kMillisecond);

void BM_SSTableTermOrdOrNext(benchmark::State& state) {
  const auto& t = table();
  size_t i = 0;
  for (auto _ : state) {
    // Uses the same stride and the same inserted keys as BM_TermDictionaryGet, so the two lookups
    // can be compared directly.
    benchmark::DoNotOptimize(t.term_ord_or_next(keys()[(i++ * 7919) % keys().size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SSTableTermOrdOrNext);

void BM_SSTableStreamAll(benchmark::State& state) {
  const auto& t = table();
  for (auto _ : state) {
    auto s = t.stream().value();
    size_t n = 0;
    while (s.advance().value()) ++n;
    // Keeping the count alive stops the optimiser from dropping the walk.
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
}
BENCHMARK(BM_SSTableStreamAll)->Unit(benchmark::kMillisecond);

}  // namespace
