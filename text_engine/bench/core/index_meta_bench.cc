// Reading a commit point with 1,000 segments (load_metas: parse, checks and tracking of every
// segment record) beside a DOM parse of the same text, and the construction of terms.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/schema/term.h"

namespace {

using brennox::index::IndexMeta;
using brennox::index::SegmentId;
using brennox::index::SegmentMetaTracker;
using brennox::schema::Field;
using brennox::schema::FieldEntry;
using brennox::schema::FieldType;
using brennox::schema::IndexRecordOption;
using brennox::schema::Term;
using brennox::schema::TextFieldIndexing;
using brennox::schema::TokenizerName;

// Builds the text of an index's metadata and times two ways of reading it: load_metas, fed by an
// in-memory callback, and a plain JSON DOM parse. The text comes from an IndexMeta with two text
// fields and num_segments segments, turned into a string by meta_file_contents. text_1000 keeps
// one such text for both readers, so they parse the same bytes and making it is not timed. The
// remaining benchmarks each construct one Term per iteration, from a number, an address or a short
// string.
std::string meta_text(size_t num_segments) {
  brennox::schema::SchemaBuilder b;
  b.add_field(FieldEntry("id", FieldType::str({TextFieldIndexing{IndexRecordOption::kBasic, true,
                                                                 TokenizerName("raw")},
                                               true,
                                               {},
                                               false})));
  b.add_field(FieldEntry(
      "text", FieldType::str({TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true,
                                                TokenizerName("default")},
                              false,
                              {},
                              false})));
  const SegmentMetaTracker tracker;
  IndexMeta meta;
  meta.schema = std::move(b).build();
  meta.opstamp = 123456;
  for (size_t i = 0; i < num_segments; ++i) {
    auto segment =
        tracker.new_segment_meta(SegmentId::generate_random(), static_cast<uint32_t>(1000 + i));
    // Segments 0, 3, 6 and so on carry deletes: segment 3 has 1,003 documents and 3 deletes,
    // segment 300 has 1,300 and 0. Deletes stop at 99 while the smallest segment has 1,000
    // documents, so they never exceed the document count.
    if (i % 3 == 0) segment = segment.with_deletes(static_cast<uint32_t>(i % 100), 1000 + i);
    meta.segments.push_back(segment);
  }
  return brennox::index::meta_file_contents(meta);
}

const std::string& text_1000() {
  // Segment ids are random, so two calls of meta_text would give different texts; the static keeps
  // one for the whole process.
  static const std::string text = meta_text(1000);
  return text;
}

void BM_LoadMetas1000(benchmark::State& state) {
  const std::string& text = text_1000();
  // Ignores the path and returns a fresh copy of the text on each call, so that copy is part of
  // the measured time. The captured reference stays valid because the text is static.
  const brennox::index::AtomicRead read = [&](const std::filesystem::path&)
      -> kovadb::Result<std::vector<uint8_t>, brennox::error::OpenReadError> {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const SegmentMetaTracker tracker;
  for (auto _ : state) {
    auto meta = brennox::index::load_metas(read, tracker);
    // The expected count must match the argument given to meta_text in text_1000. The result is
    // tested first, so segments is read only after a successful load.
    if (!meta || meta->segments.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadMetas1000)->Unit(benchmark::kMicrosecond);

// The file as bytes (what the directory hands over) parsed into a DOM: the peer of the above.
void BM_NlohmannDomParse1000(benchmark::State& state) {
  const std::string& text = text_1000();
  for (auto _ : state) {
    // Copied inside the loop on purpose: the callback in BM_LoadMetas1000 makes the same copy, so
    // both sides pay for it.
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse1000)->Unit(benchmark::kMicrosecond);

void BM_TermFromFieldU64(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) {
    // The value rises by one each iteration, so the compiler cannot build the term once and reuse
    // it.
    Term term = Term::from_field_u64(Field(1), v++);
    benchmark::DoNotOptimize(term);
  }
}
BENCHMARK(BM_TermFromFieldU64);

void BM_TermFromFieldIpAddr(benchmark::State& state) {
  brennox::schema::Ipv6Addr ip;
  for (auto _ : state) {
    // Changes the last byte of the address so that successive terms differ.
    ++ip.octets[15];
    Term term = Term::from_field_ip_addr(Field(1), ip);
    benchmark::DoNotOptimize(term);
  }
}
BENCHMARK(BM_TermFromFieldIpAddr);

void BM_TermWithBytes(benchmark::State& state) {
  const std::string token = "hello";
  for (auto _ : state) {
    // Field and token stay the same here, so each iteration repeats the same construction from a
    // five-byte string.
    Term term =
        Term::with_bytes_and_field_and_payload(brennox::schema::Type::kStr, Field(1), token);
    benchmark::DoNotOptimize(term);
  }
}
BENCHMARK(BM_TermWithBytes);

}  // namespace
