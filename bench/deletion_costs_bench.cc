// What the two ways of a search after deletions cost, measured side by side: the index walk
// that the store runs (ef scaled by nodes / live, the first request of its loop) and the
// exact scan of the live records. The store's rebuild of an index full of dead nodes is
// turned off here, so that both ways are measured at every share. One store of n clustered records
// (in memory: segments, or the single graph when m is given), deleted in steps from 50 % to 99 %;
// at each step both ways answer the same queries on the calling thread, in turns. Prints per-query
// thread CPU time (min / median over the rounds), the walk's cost per unit of its width and the
// scan's cost per live record, and their ratio: the live records one unit of walk width pays for,
// which the store's choice between the two uses (kScanRecordsPerWalkEf).
//
//   build/release/bench/kova_deletion_costs_bench [n 100000] [dims 128] [rounds 5] [graph|segments]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/testing/vectors.h"
#include "src/vector/hnsw/index/search.h"
#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"

namespace {

namespace store = kovadb::store;
namespace hnsw = kovadb::hnsw;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dims = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5;
  const bool graph = argc > 4 && std::strcmp(argv[4], "graph") == 0;
  constexpr size_t kQueries = 200, kK = 10, kEf = 100;

  const auto data = kovadb::testing::clustered(n, dims, 100, 0.5f, 1, 2, 24);
  const auto queries = kovadb::testing::clustered(kQueries, dims, 100, 0.5f, 1, 3, 24);
  store::VectorStoreOptions options;
  options.dimensions = dims;
  if (graph) options.m = 16;
  store::VectorStore s = std::move(options.build()).value();
  // The walk through dead nodes is what is measured: the store would rebuild its index once
  // they pass its share.
  s.set_rebuild_dead_share(2.0);
  std::vector<store::Record> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.emplace_back(std::to_string(i), data[i], nullptr);
  if (!s.set_batch(std::move(items)).has_value()) std::abort();

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(9));
  size_t deleted = 0;
  std::printf("%zu x %zu, %s, k %zu, ef %zu, %zu queries, per-query CPU us (min / median of %zu)\n",
              n, dims, graph ? "single graph" : "segments", kK, kEf, kQueries, rounds);
  std::printf("%8s %8s %8s %17s %17s %11s %12s %10s\n", "deleted", "live", "walk ef", "walk us",
              "scan us", "walk ns/ef", "scan ns/rec", "rec per ef");
  for (double share : {0.5, 0.7, 0.8, 0.85, 0.9, 0.95, 0.99}) {
    const auto target = static_cast<size_t>(share * static_cast<double>(n));
    std::vector<std::string> gone;
    for (; deleted < target; ++deleted) gone.push_back(std::to_string(order[deleted]));
    if (!s.delete_batch(gone).has_value()) std::abort();
    const uint64_t nodes = n;
    const uint64_t live = n - deleted;
    const uint64_t walk_ef = hnsw::selective_ef(kEf, live, nodes);
    const uint64_t fetch = std::max(hnsw::selective_ef(kK, live, nodes), walk_ef);
    std::vector<double> walk, scan;
    for (size_t r = 0; r < rounds; ++r) {
      double t = thread_seconds();
      for (const auto& q : queries) {
        if (!s.live_index_hits(q, kK, fetch, std::max(walk_ef, fetch)).has_value()) std::abort();
      }
      walk.push_back((thread_seconds() - t) / kQueries * 1e6);
      t = thread_seconds();
      for (const auto& q : queries) {
        if (!s.knn_search_brute_force(q, kK).has_value()) std::abort();
      }
      scan.push_back((thread_seconds() - t) / kQueries * 1e6);
    }
    const double walk_per_ef = median(walk) * 1e3 / static_cast<double>(walk_ef);
    const double scan_per_record = median(scan) * 1e3 / static_cast<double>(live);
    std::printf("%7.0f%% %8llu %8llu %8.1f / %-6.1f %8.1f / %-6.1f %11.1f %12.2f %10.1f\n",
                share * 100, static_cast<unsigned long long>(live),
                static_cast<unsigned long long>(walk_ef),
                *std::min_element(walk.begin(), walk.end()), median(walk),
                *std::min_element(scan.begin(), scan.end()), median(scan), walk_per_ef,
                scan_per_record, walk_per_ef / scan_per_record);
  }
  return 0;
}
