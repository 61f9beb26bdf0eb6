// Recall of a built graph against exact neighbours, and where the misses lie.
//
//   kova_graph_recall DIR [parallel|parallel-full|single|sequential|all] [THREADS [quick]]
//
// DIR holds data.f32 (n x 128 float32), queries.f32 (q x 128) and truth100.i32 (q x 100 exact
// neighbour ids, nearest first), as written by bench/graph_recall_data.py. Builds the graph
// with the parallel builder on THREADS workers ("parallel"), with the parallel builder on one
// worker ("single") or by inserting one vector at a time ("sequential"), then prints recall@10
// for ef 16 .. 512, the level-0 degree histograms, reachability from the entry point, and for
// the true neighbours a search at ef 64 misses: their in-degree, their hop distance from the
// nearest hit, and how far the nearest of their in-neighbours lies beyond the search's final
// radius (a miss means none of its in-neighbours was expanded); with "quick", only recall@10 at
// ef 32 to 128 and the number of queries that miss at least half their neighbours.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "src/distance/ops.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/index/parallel.h"

namespace {

namespace hnsw = kovadb::hnsw;
using kovadb::distance::DistanceMetric;

constexpr size_t kDims = 128;
constexpr size_t kTruth = 100;
constexpr size_t kK = 10;

template <typename T>
std::vector<T> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

struct Data {
  std::vector<float> base;
  std::vector<float> queries;
  std::vector<int32_t> truth;
  size_t n = 0;
  size_t q = 0;
  std::span<const float> vec(size_t i) const { return {base.data() + i * kDims, kDims}; }
  std::span<const float> query(size_t i) const { return {queries.data() + i * kDims, kDims}; }
};

hnsw::HNSWIndex build(const Data& d, const std::string& mode, size_t threads) {
  const auto params = hnsw::HNSWParams::with_defaults(16, 100);
  const auto start = std::chrono::steady_clock::now();
  std::optional<hnsw::HNSWIndex> graph;
  if (mode == "sequential") {
    auto g = hnsw::HNSWIndex::make(kDims, params, DistanceMetric::kL2, false);
    for (size_t i = 0; i < d.n; ++i) {
      if (!g->insert(d.vec(i))) std::exit(2);
    }
    graph.emplace(std::move(*g));
  } else {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              mode == "single" ? 1 : threads);
    std::vector<std::span<const float>> spans;
    for (size_t i = 0; i < d.n; ++i) spans.push_back(d.vec(i));
    hnsw::ParallelBuilder builder(kDims, params, DistanceMetric::kL2, false);
    // "parallel-full" prunes every overflowing list with the whole heuristic.
    builder.set_full_prune(mode == "parallel-full");
    if (!builder.build_in_place(spans)) std::exit(2);
    graph.emplace(std::move(builder).into_index());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: built %zu nodes in %.2f s\n", mode.c_str(), d.n, s);
  return std::move(*graph);
}

double recall_at(const hnsw::HNSWIndex& g, const Data& d, size_t ef,
                 std::vector<std::vector<uint32_t>>* hits_out) {
  size_t found = 0;
  for (size_t i = 0; i < d.q; ++i) {
    auto hits = g.search(d.query(i), kK, ef);
    std::vector<uint32_t> ids;
    for (const auto& h : *hits) ids.push_back(h.id);
    for (size_t j = 0; j < kK; ++j) {
      const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
      if (std::find(ids.begin(), ids.end(), t) != ids.end()) ++found;
    }
    if (hits_out != nullptr) hits_out->push_back(std::move(ids));
  }
  return static_cast<double>(found) / static_cast<double>(d.q * kK);
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Recall@10 of a search whose levels above 0 are walked with `upper_ef` candidates instead of
// one (every candidate found becomes an entry point of the level below), and its thread CPU
// microseconds per query. With upper_ef 1 this is the graph's own search.
std::pair<double, double> recall_wide_descent(const hnsw::HNSWIndex& g, const Data& d, size_t ef,
                                              size_t upper_ef) {
  const auto& s = g.storage();
  size_t found = 0;
  const double start = thread_seconds();
  for (size_t i = 0; i < d.q; ++i) {
    const auto q = d.query(i);
    std::vector<uint32_t> ep{*g.entry_point()};
    for (int lc = s.level(ep[0]); lc >= 1; --lc) {
      ep = *g.search_layer_mono(q, ep, upper_ef, static_cast<uint8_t>(lc));
    }
    const auto ids = *g.search_layer_mono(q, ep, ef, 0);
    const size_t top = std::min(ids.size(), kK);
    for (size_t j = 0; j < kK; ++j) {
      const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
      found += std::find(ids.begin(), ids.begin() + top, t) != ids.begin() + top;
    }
  }
  const double us = 1e6 * (thread_seconds() - start) / static_cast<double>(d.q);
  return {static_cast<double>(found) / static_cast<double>(d.q * kK), us};
}

// Recall@10 at a few ef values and the queries that miss at least half their neighbours.
void quick_report(const hnsw::HNSWIndex& g, const Data& d, const std::string& mode) {
  std::printf("%s recall@10 (queries missing 5 or more):", mode.c_str());
  for (size_t ef : {32, 64, 96, 128}) {
    std::vector<std::vector<uint32_t>> hits;
    const double r = recall_at(g, d, ef, &hits);
    size_t failed = 0;
    for (size_t i = 0; i < d.q; ++i) {
      size_t missed = 0;
      for (size_t j = 0; j < kK; ++j) {
        const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
        missed += std::find(hits[i].begin(), hits[i].end(), t) == hits[i].end();
      }
      failed += missed >= 5;
    }
    std::printf(" %zu:%.5f (%zu)", ef, r, failed);
  }
  std::printf("\n");
}

void report(const hnsw::HNSWIndex& g, const Data& d, const std::string& mode) {
  const auto& s = g.storage();
  const size_t n = s.len();
  std::printf("%s recall@10:", mode.c_str());
  for (size_t ef : {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512}) {
    std::printf(" %zu:%.4f", ef, recall_at(g, d, ef, nullptr));
  }
  std::printf("\n");

  for (size_t upper_ef : {1, 4, 16, 64}) {
    std::printf("%s upper levels at ef %zu, recall@10 (us/query):", mode.c_str(), upper_ef);
    for (size_t ef : {32, 48, 64, 96, 128}) {
      const auto [r, us] = recall_wide_descent(g, d, ef, upper_ef);
      std::printf(" %zu:%.4f (%.0f)", ef, r, us);
    }
    std::printf("\n");
  }

  // Level-0 out- and in-degree.
  std::vector<uint32_t> indeg(n, 0);
  std::vector<size_t> out_hist(33, 0), in_hist(65, 0);
  size_t edges = 0, mutual = 0;
  std::vector<std::vector<uint32_t>> rev(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto l = s.level0_neighbors(i);
    out_hist[std::min<size_t>(l.size(), 32)]++;
    edges += l.size();
    for (uint32_t x : l) {
      indeg[x]++;
      rev[x].push_back(i);
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t x : s.level0_neighbors(i)) {
      auto lx = s.level0_neighbors(x);
      if (std::find(lx.begin(), lx.end(), i) != lx.end()) ++mutual;
    }
  }
  for (uint32_t i = 0; i < n; ++i) in_hist[std::min<size_t>(indeg[i], 64)]++;
  std::printf("%s level0: mean out %.2f, mutual edges %.3f\n", mode.c_str(),
              static_cast<double>(edges) / n, static_cast<double>(mutual) / edges);
  std::printf("%s out-degree hist:", mode.c_str());
  for (size_t k = 0; k <= 32; ++k)
    if (out_hist[k]) std::printf(" %zu:%zu", k, out_hist[k]);
  std::printf("\n%s in-degree hist:", mode.c_str());
  for (size_t k = 0; k <= 64; ++k)
    if (in_hist[k]) std::printf(" %zu:%zu", k, in_hist[k]);
  std::printf("\n");

  // Reachability at level 0 from the entry point.
  std::vector<int> hop(n, -1);
  std::vector<uint32_t> queue{*g.entry_point()};
  hop[queue[0]] = 0;
  for (size_t h = 0; h < queue.size(); ++h) {
    for (uint32_t x : s.level0_neighbors(queue[h])) {
      if (hop[x] < 0) {
        hop[x] = hop[queue[h]] + 1;
        queue.push_back(x);
      }
    }
  }
  int maxhop = 0;
  for (int h : hop) maxhop = std::max(maxhop, h);
  std::printf("%s reachable from entry %zu of %zu, eccentricity %d, entry level %u\n", mode.c_str(),
              queue.size(), n, maxhop, s.level(*g.entry_point()));
  size_t levels[8] = {};
  for (uint32_t i = 0; i < n; ++i) levels[s.level(i)]++;
  std::printf("%s levels:", mode.c_str());
  for (size_t l = 0; l < 8; ++l) std::printf(" %zu", levels[l]);
  std::printf("\n");

  // The misses at ef 64.
  constexpr size_t kEf = 64;
  std::vector<std::vector<uint32_t>> hits;
  recall_at(g, d, kEf, &hits);
  size_t misses = 0, zero_in = 0, beyond = 0;
  std::vector<size_t> miss_rank(kK, 0), miss_indeg(65, 0), miss_hops(16, 0);
  double beyond_ratio_sum = 0;
  size_t near_in_sum = 0, near_in_found_sum = 0;
  std::vector<uint32_t> mark(n, 0);
  uint32_t stamp = 0;
  for (size_t i = 0; i < d.q; ++i) {
    // The search's final radius is about the distance of the ef-th true neighbour.
    const auto q = d.query(i);
    for (size_t j = 0; j < kK; ++j) {
      const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
      if (std::find(hits[i].begin(), hits[i].end(), t) != hits[i].end()) continue;
      ++misses;
      miss_rank[j]++;
      miss_indeg[std::min<size_t>(indeg[t], 64)]++;
      if (indeg[t] == 0) ++zero_in;
      // Hops from the nearest hit along level-0 links (breadth first, up to 15).
      ++stamp;
      std::vector<uint32_t> frontier{hits[i].empty() ? *g.entry_point() : hits[i][0]};
      mark[frontier[0]] = stamp;
      size_t h = 0;
      bool reached = frontier[0] == t;
      while (!reached && h < 15 && !frontier.empty()) {
        ++h;
        std::vector<uint32_t> next;
        for (uint32_t f : frontier) {
          for (uint32_t x : s.level0_neighbors(f)) {
            if (mark[x] == stamp) continue;
            mark[x] = stamp;
            if (x == t) reached = true;
            next.push_back(x);
          }
        }
        frontier.swap(next);
      }
      miss_hops[reached ? h : 15]++;
      // The nearest in-neighbour of t, against the true ef-th neighbour's distance.
      const float radius = kovadb::distance::l2_distance_squared(
          q, d.vec(static_cast<size_t>(d.truth[i * kTruth + kEf - 1])));
      float nearest_in = INFINITY;
      for (uint32_t r : rev[t])
        nearest_in = std::min(nearest_in, kovadb::distance::l2_distance_squared(q, d.vec(r)));
      const float dt = kovadb::distance::l2_distance_squared(q, d.vec(t));
      if (nearest_in > radius) ++beyond;
      // In-neighbours of t among the query's 100 true neighbours, and how many of those the
      // search returned within its ef results: a miss whose near in-neighbours were missed too
      // lies in a group the walk never entered.
      auto results = g.search(q, kEf, kEf);
      size_t near_in = 0, near_in_found = 0;
      for (uint32_t r : rev[t]) {
        const int32_t* row = d.truth.data() + i * kTruth;
        if (std::find(row, row + kTruth, static_cast<int32_t>(r)) == row + kTruth) continue;
        ++near_in;
        for (const auto& hit : *results) near_in_found += hit.id == r;
      }
      near_in_sum += near_in;
      near_in_found_sum += near_in_found;
      beyond_ratio_sum += std::sqrt(nearest_in / dt);
    }
  }
  // Queries by how many of their 10 true neighbours the search missed.
  std::vector<size_t> per_query(kK + 1, 0);
  for (size_t i = 0; i < d.q; ++i) {
    size_t missed = 0;
    for (size_t j = 0; j < kK; ++j) {
      const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
      missed += std::find(hits[i].begin(), hits[i].end(), t) == hits[i].end();
    }
    per_query[missed]++;
    if (missed >= 5) {
      // A query that misses most of its neighbours: where the descent through the upper
      // levels left the level-0 walk, and whether a wider descent or a start at the nearest
      // neighbour finds them.
      const auto q = d.query(i);
      const auto nn = static_cast<uint32_t>(d.truth[i * kTruth]);
      std::vector<uint32_t> ep{*g.entry_point()};
      for (int lc = s.level(ep[0]); lc >= 1; --lc) {
        ep = *g.search_layer_mono(q, ep, 1, static_cast<uint8_t>(lc));
      }
      auto found = [&](std::span<const uint32_t> ids) {
        size_t f = 0;
        for (size_t j = 0; j < kK; ++j) {
          const auto t = static_cast<uint32_t>(d.truth[i * kTruth + j]);
          f += std::find(ids.begin(), ids.begin() + std::min(ids.size(), kK), t) !=
               ids.begin() + std::min(ids.size(), kK);
        }
        return f;
      };
      const auto from_descent = *g.search_layer_mono(q, ep, kEf, 0);
      const std::vector<uint32_t> at_nn{nn};
      const auto from_nn = *g.search_layer_mono(q, at_nn, kEf, 0);
      std::vector<uint32_t> wide{*g.entry_point()};
      for (int lc = s.level(wide[0]); lc >= 1; --lc) {
        wide = *g.search_layer_mono(q, wide, kEf, static_cast<uint8_t>(lc));
      }
      const auto from_wide = *g.search_layer_mono(q, wide, kEf, 0);
      const float d_nn = kovadb::distance::l2_distance_squared(q, d.vec(nn));
      const float d_land = kovadb::distance::l2_distance_squared(q, d.vec(ep[0]));
      const float d_last = kovadb::distance::l2_distance_squared(q, d.vec(from_descent.back()));
      std::printf(
          "%s query %zu misses %zu: landing node %u (level %u) at %.2fx the nearest's "
          "distance, walk's farthest at %.2fx; found from the descent %zu, from the "
          "nearest neighbour %zu, after an ef-%zu descent %zu\n",
          mode.c_str(), i, missed, ep[0], s.level(ep[0]), std::sqrt(d_land / d_nn),
          std::sqrt(d_last / d_nn), found(from_descent), found(from_nn), kEf, found(from_wide));
    }
  }
  std::printf("%s queries by misses at ef %zu:", mode.c_str(), kEf);
  for (size_t k = 0; k <= kK; ++k)
    if (per_query[k]) std::printf(" %zu:%zu", k, per_query[k]);
  std::printf("\n");
  std::printf("%s misses at ef %zu: %zu of %zu, with in-degree 0: %zu\n", mode.c_str(), kEf, misses,
              d.q * kK, zero_in);
  std::printf("%s miss by true rank:", mode.c_str());
  for (size_t j = 0; j < kK; ++j) std::printf(" %zu", miss_rank[j]);
  std::printf("\n%s miss in-degree:", mode.c_str());
  for (size_t k = 0; k <= 64; ++k)
    if (miss_indeg[k]) std::printf(" %zu:%zu", k, miss_indeg[k]);
  std::printf("\n%s miss hops from nearest hit:", mode.c_str());
  for (size_t k = 0; k < 16; ++k)
    if (miss_hops[k]) std::printf(" %zu:%zu", k, miss_hops[k]);
  std::printf(
      "\n%s misses whose nearest in-neighbour lies beyond the ef-th true neighbour: %zu;"
      " mean dist(nearest in-neighbour)/dist(miss) %.3f\n",
      mode.c_str(), beyond, misses ? beyond_ratio_sum / misses : 0.0);
  std::printf(
      "%s in-neighbours of the misses among the 100 true neighbours: %zu, of them in the"
      " ef results: %zu\n",
      mode.c_str(), near_in_sum, near_in_found_sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DIR [parallel|parallel-full|single|sequential|all] [THREADS [quick]]\n",
                 argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  const std::string which = argc > 2 ? argv[2] : "all";
  const size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
  const bool quick = argc > 4 && std::string(argv[4]) == "quick";
  Data d;
  d.base = read_all<float>(dir + "/data.f32");
  d.queries = read_all<float>(dir + "/queries.f32");
  d.truth = read_all<int32_t>(dir + "/truth100.i32");
  d.n = d.base.size() / kDims;
  d.q = d.queries.size() / kDims;
  for (const std::string mode : {"parallel", "parallel-full", "single", "sequential"}) {
    if (which != mode && (which != "all" || mode == "parallel-full")) continue;
    const hnsw::HNSWIndex g = build(d, mode, threads);
    if (quick) {
      quick_report(g, d, mode);
    } else {
      report(g, d, mode);
    }
    std::fflush(stdout);
  }
  return 0;
}
