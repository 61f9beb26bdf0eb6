// Query grammar: parse time of typical text-search queries.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/bench/core/typical_queries.h"
#include "text_engine/query_grammar/grammar.h"

namespace {

using brennox::query_grammar::parse_user_input;

using brennox::bench::typical_queries;

void BM_ParseTypicalQuery(benchmark::State& state) {
  const std::string& query = typical_queries()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto result = parse_user_input(query);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(query);
}
BENCHMARK(BM_ParseTypicalQuery)->DenseRange(0, 9);

// The whole set per iteration; the items rate is queries per second.
void BM_ParseTypicalMix(benchmark::State& state) {
  const auto& queries = typical_queries();
  for (auto _ : state) {
    for (const std::string& q : queries) {
      auto result = parse_user_input(q);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries.size()));
}
BENCHMARK(BM_ParseTypicalMix);

// A large query under the deepest allowed nesting of field groups: the time must stay linear
// in the length of the query.
void BM_ParseDeepFieldGroups(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < 1000; ++i) query += "f:(";
  for (int64_t i = 0; i < state.range(0); ++i) query += "a ";
  for (int i = 0; i < 1000; ++i) query += ")";
  for (auto _ : state) {
    auto result = parse_user_input(query);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.size()));
}
BENCHMARK(BM_ParseDeepFieldGroups)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
