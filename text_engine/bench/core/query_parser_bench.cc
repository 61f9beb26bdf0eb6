// Query parser: time to turn a query string into a query over the text adapter's schema
// ("id" raw, "text" default analyzer with positions), grammar and tokenizing included, beside
// the grammar alone on the same strings. It is paid once per text search.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/typical_queries.h"
#include "text_engine/core/query/query_parser.h"
#include "text_engine/query_grammar/grammar.h"
#include "text_engine/testing/text_schema.h"

namespace {

using brennox::query::QueryParser;
namespace schema = brennox::schema;

using brennox::bench::typical_queries;

// Over the adapter's schema, the queries naming fields it lacks (title, year, tag, ...) fail
// with a parser error; that path is timed as well.
QueryParser adapter_parser() {
  return QueryParser::for_index(::brennox::testing::id_text_schema(/*text_stored=*/false),
                                {schema::Field(::brennox::testing::kTextField)},
                                brennox::tokenizer::TokenizerManager());
}

void BM_ParseQuery(benchmark::State& state) {
  const QueryParser parser = adapter_parser();
  const std::string& query = typical_queries()[static_cast<size_t>(state.range(0))];
  bool ok = true;
  for (auto _ : state) {
    auto result = parser.parse_query(query);
    ok = result.has_value();
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel((ok ? "" : "(error) ") + query);
}
BENCHMARK(BM_ParseQuery)->DenseRange(0, 9);

// The grammar alone on the same string, the lower bound of the parser's time.
void BM_GrammarOnly(benchmark::State& state) {
  const std::string& query = typical_queries()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto result = brennox::query_grammar::parse_user_input(query);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(query);
}
BENCHMARK(BM_GrammarOnly)->DenseRange(0, 9);

// The whole set per iteration; the items rate is queries per second.
void BM_ParseQueryMix(benchmark::State& state) {
  const QueryParser parser = adapter_parser();
  const auto& queries = typical_queries();
  for (auto _ : state) {
    for (const std::string& q : queries) {
      auto result = parser.parse_query(q);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries.size()));
}
BENCHMARK(BM_ParseQueryMix);

}  // namespace
