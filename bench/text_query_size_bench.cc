// Cost of a text query against the number of its terms, stage by stage: the grammar alone, the
// query parser (grammar, resolution against the schema, simplification, conversion), the
// weight (BM25 statistics of every term), the whole engine search (parse, weight, scorers,
// top 10), and TextIndex::search, the path a store's text search takes.
//
// The queries are N distinct words ("w000000 w000001 ...", 8 bytes a word), the same followed by
// a word no document holds, or one word repeated N times, over 20,000 documents of 100 words
// drawn uniformly from a vocabulary of 32,000, so that every query word has postings in every
// segment. A union of terms that all have postings runs the pruned term-union walk; one absent
// word makes it the general union. The engine stages run on an index of the text engine built
// here with the store's text schema; TextIndex::search refuses a query of more than 4,096 terms
// or of more than 1 MiB before any work, so for larger N only the engine stages measure the
// work such a query would cost.
//
//   build/dev/bench/kova_text_query_size_bench --benchmark_repetitions=3
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/text/text_index.h"
#include "text_engine/bench/core/bench_util.h"
#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/core/searcher.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/query/enable_scoring.h"
#include "text_engine/core/query/query_parser.h"
#include "text_engine/core/reader/index_reader.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/query_grammar/grammar.h"

namespace {

using kovadb::text::TextIndex;
namespace bq = brennox::query;
namespace bschema = brennox::schema;

constexpr uint32_t kDocs = 20'000;
constexpr uint32_t kWordsPerDoc = 100;
constexpr uint32_t kVocabulary = 32'000;
constexpr size_t kTopK = 10;

using brennox::bench::must;
using brennox::bench::word;

enum Shape : int64_t { kDistinct = 0, kRepeated = 1, kWithAbsent = 2 };

// N distinct words, the first word N times, or N - 1 distinct words and an absent one.
std::string query_of(const benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto shape = static_cast<Shape>(state.range(1));
  std::string q;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) q += ' ';
    if (shape == kWithAbsent && i + 1 == n) {
      q += "absent";
    } else {
      q += word(shape == kRepeated ? 0 : static_cast<uint32_t>(i % kVocabulary));
    }
  }
  return q;
}

struct Fixture {
  std::unique_ptr<brennox::index::Index> index;
  std::unique_ptr<brennox::reader::IndexReader> reader;
  std::unique_ptr<TextIndex> text_index;

  Fixture() {
    brennox::index::IndexBuilder builder;
    builder.set_schema(TextIndex::create_schema());
    index = std::make_unique<brennox::index::Index>(must(builder.create_in_ram(), "create"));
    brennox::indexer::IndexWriter writer = must(index->writer(50'000'000), "writer");
    text_index = std::make_unique<TextIndex>(
        must(TextIndex::open_in_memory_with_config(50), "open text index"));
    std::mt19937_64 rng(3);
    for (uint32_t d = 0; d < kDocs; ++d) {
      std::string text;
      for (uint32_t w = 0; w < kWordsPerDoc; ++w) {
        if (w > 0) text += ' ';
        text += word(static_cast<uint32_t>(rng() % kVocabulary));
      }
      const std::string id = "r" + std::to_string(d);
      bschema::document::CompactDoc doc;
      must(doc.add_text(0, id), "doc id");
      must(doc.add_text(1, text), "doc text");
      must(writer.add_document(std::move(doc)), "add");
      must(text_index->add_document(id, text), "add to text index");
    }
    must(writer.commit(), "commit");
    must(text_index->commit(), "commit text index");
    reader = std::make_unique<brennox::reader::IndexReader>(
        must(index->reader_builder().try_into(), "reader"));
  }

  bq::QueryParser parser() const {
    return bq::QueryParser::for_index(index->schema(), {bschema::Field(1)}, index->tokenizers());
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void set_counters(benchmark::State& state, const std::string& query) {
  state.counters["terms"] = static_cast<double>(state.range(0));
  state.counters["KB"] = static_cast<double>(query.size()) / 1000.0;
}

void BM_Grammar(benchmark::State& state) {
  const std::string q = query_of(state);
  for (auto _ : state) {
    auto ast = brennox::query_grammar::parse_user_input(q);
    benchmark::DoNotOptimize(ast);
  }
  set_counters(state, q);
}

void BM_Parse(benchmark::State& state) {
  const bq::QueryParser parser = fixture().parser();
  const std::string q = query_of(state);
  for (auto _ : state) {
    auto parsed = must(parser.parse_query(q), "parse");
    benchmark::DoNotOptimize(parsed);
  }
  set_counters(state, q);
}

void BM_Weight(benchmark::State& state) {
  const Fixture& f = fixture();
  const brennox::core::Searcher searcher = f.reader->searcher();
  const std::string q = query_of(state);
  const std::unique_ptr<bq::Query> parsed = must(f.parser().parse_query(q), "parse");
  for (auto _ : state) {
    auto weight = must(parsed->weight(bq::EnableScoring::enabled_from_searcher(searcher)), "w");
    benchmark::DoNotOptimize(weight);
  }
  set_counters(state, q);
}

void BM_EngineSearch(benchmark::State& state) {
  const Fixture& f = fixture();
  const brennox::core::Searcher searcher = f.reader->searcher();
  const bq::QueryParser parser = f.parser();
  const std::string q = query_of(state);
  size_t hits = 0;
  for (auto _ : state) {
    const std::unique_ptr<bq::Query> parsed = must(parser.parse_query(q), "parse");
    auto top = must(searcher.search(*parsed, brennox::collector::TopDocs::with_limit(kTopK)), "s");
    hits = top.size();
  }
  set_counters(state, q);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_TextIndexSearch(benchmark::State& state) {
  const TextIndex& index = *fixture().text_index;
  const std::string q = query_of(state);
  size_t hits = 0;
  bool refused = false;
  for (auto _ : state) {
    auto r = index.search(q, kTopK);
    refused = !r.has_value();
    hits = refused ? 0 : r.value().size();
  }
  set_counters(state, q);
  state.counters["hits"] = static_cast<double>(hits);
  if (refused) state.SetLabel("refused");
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"terms", "shape"});
  for (int64_t shape : {kDistinct, kWithAbsent}) {
    for (int64_t n : {64, 256, 1024, 4096, 8000, 16000, 32000}) b->Args({n, shape});
  }
  b->Args({4096, kRepeated});
  b->Args({100'000, kRepeated});
  b->Unit(benchmark::kMillisecond);
  b->MeasureProcessCPUTime();
}

BENCHMARK(BM_Grammar)->Apply(sizes);
BENCHMARK(BM_Parse)->Apply(sizes);
BENCHMARK(BM_Weight)->Apply(sizes);
BENCHMARK(BM_EngineSearch)->Apply(sizes);
BENCHMARK(BM_TextIndexSearch)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
