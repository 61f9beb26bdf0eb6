// Union and intersection scorers over sorted id arrays, beside the standard library's
// set_union / set_intersection on the same arrays in the same run.
//
// Union: k arrays of 100,000 ids drawn from 0..1,000,000; the standard peer merges them
// pairwise into a vector. Intersection: k arrays of 100,000 ids from 0..400,000; the peer
// chains set_intersection. Both sides write the resulting ids into a reused vector.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/docsets_test_util.h"
#include "text_engine/core/query/intersection.h"

namespace {

using namespace brennox;
using query::BoxedScorer;
using query::DocId;
using query::testing::SpanScorer;

// Each list holds exactly this many distinct ids. A union of k lists therefore has at most k times
// as many and an intersection at most this many, which are the bounds the benchmarks reserve.
constexpr size_t kListLen = 100000;

// The two members run in parallel: scores[i][j] belongs to docs[i][j]. Each id list is sorted and
// free of duplicates, as the set algorithms require.
struct Lists {
  std::vector<std::vector<DocId>> docs;
  std::vector<std::vector<float>> scores;
};

// Builds the lists for a universe on first use and returns the cached ones afterwards. Adding
// another universe can move the entries, so each benchmark fetches its reference anew at its
// start.
const Lists& lists(uint32_t universe) {
  static std::vector<std::pair<uint32_t, Lists>> cache;
  for (auto& [u, l] : cache) {
    if (u == universe) return l;
  }
  Lists l;
  // Seeding with the universe gives the same ids in every run.
  std::mt19937 rng(universe);
  // Eight lists, because the union benchmarks go up to k = 8.
  for (int i = 0; i < 8; ++i) {
    std::vector<DocId> ids;
    ids.reserve(kListLen * 2);
    // Tops the list up, sorts it and drops duplicates until enough distinct ids remain. With a
    // universe of 400,000, the first 100,000 draws leave about 88,500, and the next round draws
    // the shortfall. The universe must hold at least kListLen ids, or this would never end.
    while (ids.size() < kListLen) {
      for (size_t j = ids.size(); j < kListLen; ++j) ids.push_back(rng() % universe);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    ids.resize(kListLen);
    std::vector<float> s(kListLen);
    for (float& x : s) x = std::uniform_real_distribution<float>(0.1f, 3.0f)(rng);
    l.docs.push_back(std::move(ids));
    l.scores.push_back(std::move(s));
  }
  cache.emplace_back(universe, std::move(l));
  return cache.back().second;
}

// Each list covers a tenth of this range, so overlap is modest: two lists give about 190,000
// distinct ids, eight about 570,000.
const Lists& union_lists() { return lists(1000000); }
// Each list covers a quarter of this range, so about 25,000 ids are common to two lists and about
// 1,560 to four.
const Lists& intersection_lists() { return lists(400000); }

// Makes a fresh set for each iteration, since reading a scorer to its end uses it up. The score
// spans point into `l`, which must outlive them, and k must not exceed the eight lists.
std::vector<BoxedScorer> scorers(const Lists& l, size_t k, bool with_scores) {
  std::vector<BoxedScorer> out;
  for (size_t i = 0; i < k; ++i) {
    out.push_back(std::make_unique<SpanScorer>(
        l.docs[i], with_scores ? std::span<const float>(l.scores[i]) : std::span<const float>()));
  }
  return out;
}

void StdSetUnion(benchmark::State& state) {
  const Lists& l = union_lists();
  size_t k = static_cast<size_t>(state.range(0));
  std::vector<DocId> acc, tmp;
  acc.reserve(kListLen * k);
  tmp.reserve(kListLen * k);
  for (auto _ : state) {
    acc.assign(l.docs[0].begin(), l.docs[0].end());
    for (size_t i = 1; i < k; ++i) {
      tmp.clear();
      std::set_union(acc.begin(), acc.end(), l.docs[i].begin(), l.docs[i].end(),
                     std::back_inserter(tmp));
      // set_union may not write over its inputs, so each round writes to `tmp` and then swaps. The
      // swap exchanges buffers without copying ids, and both keep their reserved capacity.
      std::swap(acc, tmp);
    }
    benchmark::DoNotOptimize(acc.data());
  }
  // Result size of the last iteration, comparable with the same counter of the scorer benchmarks
  // for the same k.
  state.counters["docs"] = static_cast<double>(acc.size());
  // Counts the input ids, not the results: k = 3 gives 300,000 items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListLen * k));
}

template <typename Combiner>
void Union(benchmark::State& state) {
  const Lists& l = union_lists();
  size_t k = static_cast<size_t>(state.range(0));
  std::vector<DocId> out;
  out.reserve(kListLen * k);
  double checksum = 0;
  for (auto _ : state) {
    out.clear();
    // Building the scorers and the union is inside the timed loop.
    auto u =
        query::BufferedUnionScorer<BoxedScorer, Combiner>::build(scorers(l, k, Combiner::kScoring));
    float sum = 0;
    // The union already stands on its first document after build, so the loop reads doc() before
    // it advances.
    for (DocId d = u->doc(); d != query::TERMINATED; d = u->advance()) {
      out.push_back(d);
      if constexpr (Combiner::kScoring) sum += u->score();
    }
    checksum += sum;
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the summed scores, so that the compiler cannot drop the scoring work.
  benchmark::DoNotOptimize(checksum);
  state.counters["docs"] = static_cast<double>(out.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListLen * k));
}

void StdSetIntersection(benchmark::State& state) {
  const Lists& l = intersection_lists();
  size_t k = static_cast<size_t>(state.range(0));
  std::vector<DocId> acc, tmp;
  acc.reserve(kListLen);
  tmp.reserve(kListLen);
  for (auto _ : state) {
    acc.clear();
    // The first two lists seed the result, so k must be at least 2. At k = 2 the loop below does
    // not run.
    std::set_intersection(l.docs[0].begin(), l.docs[0].end(), l.docs[1].begin(), l.docs[1].end(),
                          std::back_inserter(acc));
    for (size_t i = 2; i < k; ++i) {
      tmp.clear();
      std::set_intersection(acc.begin(), acc.end(), l.docs[i].begin(), l.docs[i].end(),
                            std::back_inserter(tmp));
      std::swap(acc, tmp);
    }
    benchmark::DoNotOptimize(acc.data());
  }
  state.counters["docs"] = static_cast<double>(acc.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListLen * k));
}

// Over owned Scorer pointers (intersect_scorers), or over doc sets held by value (no virtual
// dispatch in the loop).
template <bool kByValue>
void Intersection(benchmark::State& state) {
  const Lists& l = intersection_lists();
  size_t k = static_cast<size_t>(state.range(0));
  std::vector<DocId> out;
  out.reserve(kListLen);
  // Generic, so that the by-value branch calls doc() and advance() on the concrete intersection
  // type, while the other goes through the scorer behind the pointer.
  auto run = [&](auto& s) {
    for (DocId d = s.doc(); d != query::TERMINATED; d = s.advance()) out.push_back(d);
  };
  for (auto _ : state) {
    out.clear();
    if constexpr (kByValue) {
      std::vector<SpanScorer> sets;
      for (size_t i = 0; i < k; ++i) sets.emplace_back(l.docs[i]);
      auto in = query::Intersection<SpanScorer>::build(std::move(sets));
      run(in);
    } else {
      BoxedScorer s = query::intersect_scorers(scorers(l, k, false));
      run(*s);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["docs"] = static_cast<double>(out.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListLen * k));
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// DenseRange includes both ends, so 2 to 8 gives seven runs. No repetitions are set here, and the
// "min" row appears only when the command line asks for more than one.
#define SCORER_BENCH(fn, name, lo, hi) \
  BENCHMARK(fn)                        \
      ->Name(name)                     \
      ->DenseRange(lo, hi)             \
      ->Unit(benchmark::kMicrosecond)  \
      ->ComputeStatistics("min", min_of)

SCORER_BENCH(StdSetUnion, "StdSetUnion", 2, 8);
SCORER_BENCH(Union<query::DoNothingCombiner>, "UnionNoScore", 2, 8);
SCORER_BENCH(Union<query::SumCombiner>, "UnionScored", 2, 8);
SCORER_BENCH(StdSetIntersection, "StdSetIntersection", 2, 4);
SCORER_BENCH(Intersection<false>, "Intersection", 2, 4);
SCORER_BENCH(Intersection<true>, "IntersectionByValue", 2, 4);

}  // namespace
