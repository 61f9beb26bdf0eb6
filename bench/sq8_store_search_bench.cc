// SQ8 against float32: the same 100,000 x 128 clustered records (100 centres, noise 0.3) in two
// stores built by one batch each, searched one query at a time on the calling thread with the
// store's defaults (k 10). The two stores are timed in turns; per-query thread CPU time, min and
// median over the rounds, recall@10 against brute force.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"

namespace {

namespace store = kovadb::store;

// Times the same nearest-neighbour queries against two stores holding the same records, one plain
// and one built with quantization set. One seeded generator feeds the centres, then the records,
// then the queries, so a given record count reproduces the same data as long as that order stays.
// Exact neighbours are found by brute force, both stores are built, and an untimed pass measures
// recall before the timed rounds start. Index 0 means float32 and index 1 means sq8 in each
// two-element array and in the list of stores.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Centres lie flat, one row of dims values per cluster: with 128 dims, value 5 of centre 2 is at 2
// * 128 + 5 = 261. The generator is taken by reference, so a second call continues the stream and
// yields new points around the same centres.
std::vector<std::vector<float>> clustered(std::mt19937_64& rng, const std::vector<float>& centres,
                                          size_t n, size_t dims, size_t clusters) {
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    const size_t c = pick(rng);
    for (size_t j = 0; j < dims; ++j) v[j] = centres[c * dims + j] + noise(rng);
  }
  return out;
}

store::VectorStore build(const std::vector<std::vector<float>>& data, bool sq8) {
  store::VectorStoreOptions options;
  options.dimensions = data[0].size();
  options.quantization = sq8;
  store::VectorStore s = std::move(options.build()).value();
  std::vector<store::Record> items;
  items.reserve(data.size());
  // The id is the record's position in decimal, which is the form the brute-force lists use, so
  // hits can be matched by string.
  for (size_t i = 0; i < data.size(); ++i) items.emplace_back(std::to_string(i), data[i], nullptr);
  if (!s.set_batch(std::move(items)).has_value()) std::abort();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The record count must be at least kK, because the partial sort and the id loop below both
  // reach ten entries into a list of n.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 7;
  // A third argument of float32 or sq8 limits the timed rounds to that store; both are still built
  // and checked for recall.
  const char* only = argc > 3 ? argv[3] : "";
  constexpr size_t kDims = 128, kClusters = 100, kQueries = 200, kK = 10;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(kClusters * kDims);
  for (float& c : centres) c = unit(rng);
  const auto data = clustered(rng, centres, n, kDims, kClusters);
  const auto queries = clustered(rng, centres, kQueries, kDims, kClusters);

  std::vector<std::vector<std::string>> truth;
  for (const auto& q : queries) {
    std::vector<std::pair<float, size_t>> d(n);
    for (size_t i = 0; i < n; ++i) {
      float s = 0;
      for (size_t j = 0; j < kDims; ++j) s += (q[j] - data[i][j]) * (q[j] - data[i][j]);
      // The square root is left out because it does not change the order. Equal distances fall
      // back to the smaller index.
      d[i] = {s, i};
    }
    std::partial_sort(d.begin(), d.begin() + kK, d.end());
    std::vector<std::string> ids;
    for (size_t i = 0; i < kK; ++i) ids.push_back(std::to_string(d[i].second));
    truth.push_back(ids);
  }

  const char* names[2] = {"float32", "sq8"};
  std::vector<store::VectorStore> stores;
  for (int m = 0; m < 2; ++m) stores.push_back(build(data, m == 1));
  std::vector<double> per_query[2];
  double recall[2] = {0, 0};
  for (int m = 0; m < 2; ++m) {
    for (size_t i = 0; i < kQueries; ++i) {
      auto r = stores[m].search_with_options_readonly(queries[i], kK, nullptr, std::nullopt,
                                                      std::nullopt);
      size_t hit = 0;
      for (const auto& h : r.value()) hit += std::count(truth[i].begin(), truth[i].end(), h.id);
      // Each hit adds 1 / (10 * 200), so 1,900 matches over all queries give 0.95.
      recall[m] += static_cast<double>(hit) / kK / kQueries;
    }
  }
  for (size_t round = 0; round < rounds; ++round) {
    for (int m = 0; m < 2; ++m) {
      if (*only != 0 && std::string(only) != names[m]) continue;
      const double t0 = thread_seconds();
      for (int rep = 0; rep < 3; ++rep) {
        for (const auto& q : queries) {
          auto r =
              stores[m].search_with_options_readonly(q, kK, nullptr, std::nullopt, std::nullopt);
          if (!r.has_value()) std::abort();
        }
      }
      per_query[m].push_back((thread_seconds() - t0) / (3.0 * kQueries));
    }
  }
  double med[2] = {0, 0}, best[2] = {0, 0};
  for (int m = 0; m < 2; ++m) {
    auto& t = per_query[m];
    if (t.empty()) continue;
    std::sort(t.begin(), t.end());
    best[m] = t.front();
    // Seven rounds pick sorted entry 3, the middle one; an even count picks the upper of the two
    // middle entries.
    med[m] = t[t.size() / 2];
    std::printf("%-8s recall@10 %.3f  per query %.1f us median, %.1f us best  (QPS %.0f / %.0f)\n",
                names[m], recall[m], med[m] * 1e6, best[m] * 1e6, 1 / med[m], 1 / best[m]);
  }
  // A store that was not timed keeps a median of 0, so the ratio is printed only when both ran.
  // Float32 time is divided by sq8 time: 50 us against 40 us prints 1.250, and above 1 means sq8
  // is faster.
  if (med[0] > 0 && med[1] > 0)
    std::printf("sq8 / float32 speed: %.3f median, %.3f best\n", med[0] / med[1],
                best[0] / best[1]);
  return 0;
}
