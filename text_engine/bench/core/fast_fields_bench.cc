// Fast-field costs: recording u64 values of declared columns through FastFieldsWriter beside a
// bare arena-map lookup of the column name with a 3-byte list append (the floor of any
// recording), and per-document reads of a full u64 column and of a Str column's ordinals.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/fastfield/fast_fields_writer.h"
#include "text_engine/stacker/arena_hashmap.h"
#include "text_engine/stacker/expull.h"

namespace brennox {
namespace {

constexpr uint32_t kRecordDocs = 100'000;
constexpr uint32_t kFields = 4;
const char* const kNames[kFields] = {"price", "quantity", "timestamp_ms", "category_id"};

schema::Schema u64_schema() {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  for (const char* name : kNames)
    b.add_field(schema::FieldEntry(name, schema::FieldType::u64(fast)));
  return std::move(b).build();
}

// Small values (one or two payload bytes), as counts, ids and prices are.
std::vector<uint64_t> record_values() {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> v(kRecordDocs * kFields);
  for (auto& x : v) x = rng() % 60000;
  return v;
}

void BM_RecordU64ThroughFastFieldsWriter(benchmark::State& state) {
  tokenizer::TokenizerManager tokenizers;
  schema::Schema schema = u64_schema();
  std::vector<uint64_t> values = record_values();
  // A few documents, reused: an added document is fresh in cache, as the segment writer
  // hands it over right after building it.
  constexpr uint32_t kDistinctDocs = 256;
  std::vector<schema::document::CompactDoc> docs(kDistinctDocs);
  for (uint32_t d = 0; d < kDistinctDocs; ++d) {
    for (uint32_t f = 0; f < kFields; ++f) {
      (void)docs[d].push_field_value(f, schema::document::OwnedValue(values[d * kFields + f]));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<fastfield::FastFieldsWriter> writer;
    writer.emplace(std::move(*fastfield::FastFieldsWriter::for_schema(schema, tokenizers)));
    state.ResumeTiming();
    for (uint32_t d = 0; d < kRecordDocs; ++d) {
      benchmark::DoNotOptimize(writer->add_document(docs[d % kDistinctDocs]));
    }
    state.PauseTiming();
    writer.reset();  // not part of the measure
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordDocs * kFields);
}
BENCHMARK(BM_RecordU64ThroughFastFieldsWriter)->Unit(benchmark::kMillisecond);

// The floor: find the column by name in an arena map, append 3 bytes to its list.
void BM_ArenaMapLookupAndAppend(benchmark::State& state) {
  std::vector<uint64_t> values = record_values();
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<stacker::ArenaHashMap>();
    auto arena = std::make_unique<stacker::MemoryArena>();
    state.ResumeTiming();
    for (uint32_t d = 0; d < kRecordDocs; ++d) {
      for (uint32_t f = 0; f < kFields; ++f) {
        const uint64_t v = values[d * kFields + f];
        map->mutate_or_create<stacker::ExpUnrolledLinkedList>(
            std::string_view(kNames[f]), [&](std::optional<stacker::ExpUnrolledLinkedList> list) {
              stacker::ExpUnrolledLinkedList l = list.value_or(stacker::ExpUnrolledLinkedList{});
              const uint8_t bytes[3] = {0x42, static_cast<uint8_t>(v),
                                        static_cast<uint8_t>(v >> 8)};
              stacker::ExpUnrolledLinkedListWriter(l, *arena).extend_from_slice(bytes);
              return l;
            });
      }
    }
    state.PauseTiming();
    map.reset();
    arena.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordDocs * kFields);
}
BENCHMARK(BM_ArenaMapLookupAndAppend)->Unit(benchmark::kMillisecond);

constexpr uint32_t kReadDocs = 1'000'000;

// One u64 value and one of 1,000 terms per document.
struct ReadFixture {
  schema::Schema schema;
  std::optional<fastfield::FastFieldReaders> readers;
  ReadFixture() {
    schema::SchemaBuilder b;
    schema::NumericOptions fast;
    fast.fast = true;
    b.add_field(schema::FieldEntry("n", schema::FieldType::u64(fast)));
    schema::TextOptions text;
    text.fast = schema::FastFieldTextOptions::is_enabled_flag(true);
    b.add_field(schema::FieldEntry("s", schema::FieldType::str(text)));
    schema = std::move(b).build();
    tokenizer::TokenizerManager tokenizers;
    auto writer = fastfield::FastFieldsWriter::for_schema(schema, tokenizers);
    std::mt19937_64 rng(9);
    for (uint32_t d = 0; d < kReadDocs; ++d) {
      schema::document::CompactDoc doc;
      (void)doc.push_field_value(0, schema::document::OwnedValue(rng() % 1'000'000'000));
      (void)doc.add_text(1, "term-" + std::to_string(rng() % 1000));
      (void)writer->add_document(doc);
    }
    common::VecSink sink;
    (void)std::move(*writer).serialize(sink);
    readers = *fastfield::FastFieldReaders::open(common::FileSlice::from(sink.take()), schema);
  }
};

ReadFixture& read_fixture() {
  static ReadFixture f;
  return f;
}

void BM_ReadFullU64PerDoc(benchmark::State& state) {
  auto column = **read_fixture().readers->column_opt<uint64_t>("n");
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t d = 0; d < kReadDocs; ++d) sum += column.first(d).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReadDocs);
}
BENCHMARK(BM_ReadFullU64PerDoc)->Unit(benchmark::kMillisecond);

void BM_ReadStrOrdinalsPerDoc(benchmark::State& state) {
  auto column = **read_fixture().readers->str("s");
  std::vector<uint64_t> ords;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t d = 0; d < kReadDocs; ++d) {
      ords.clear();
      column.term_ords(d, ords);
      for (uint64_t o : ords) sum += o;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReadDocs);
}
BENCHMARK(BM_ReadStrOrdinalsPerDoc)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennox
