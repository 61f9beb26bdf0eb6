// A run of inserts that fails part-way (or is taken back on purpose) leaves the graph as it
// was: the same serialised bytes, the same slots, the same search results.
#include "src/vector/hnsw/graph_undo.h"

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/fault_point.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"

namespace kovadb::hnsw {
namespace {

using distance::DistanceMetric;
using Vectors = std::vector<std::vector<float>>;

constexpr size_t kDims = 16;

std::vector<std::span<const float>> spans(const Vectors& v) {
  return std::vector<std::span<const float>>(v.begin(), v.end());
}

std::vector<uint32_t> slots_from(uint32_t first, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = first + static_cast<uint32_t>(i);
  return out;
}

// One of the two graph owners the store writes through, behind one face.
struct Owner {
  std::string name;
  std::function<Result<void, HNSWError>(const Vectors&, uint32_t first_slot)> insert_batch;
  std::function<Result<void, HNSWError>(const std::vector<float>&, uint32_t slot)> insert;
  std::function<void()> begin_undo, roll_back, keep;
  // Everything the owner holds that a taken-back run must leave as it was.
  std::function<std::vector<uint8_t>()> state;
  std::function<std::vector<std::pair<uint32_t, float>>(const std::vector<float>&)> search;
  std::function<size_t()> len;
};

std::vector<uint8_t> graph_bytes(const HNSWIndex& graph) { return graph.to_bytes().value(); }

Owner segments(bool quantized, uint64_t capacity = 1'000'000) {
  SegmentConfig config;
  config.params = HNSWParams::with_defaults(8, 40);
  config.dims = kDims;
  config.capacity = capacity;
  config.quantized = quantized;
  auto m = std::make_shared<SegmentManager>(SegmentManager::make(config).value());
  Owner o;
  o.name = quantized ? "segments, SQ8" : "segments";
  o.insert_batch = [m](const Vectors& v, uint32_t first) {
    return m->insert_batch(spans(v), slots_from(first, v.size()));
  };
  o.insert = [m](const std::vector<float>& v, uint32_t slot) { return m->insert(v, slot); };
  o.begin_undo = [m] { m->begin_undo(); };
  o.roll_back = [m] { m->roll_back(); };
  o.keep = [m] { m->keep(); };
  o.state = [m] {
    std::vector<uint8_t> out = graph_bytes(m->mutable_segment().index());
    for (uint32_t s : m->mutable_segment().slots()) out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(m->frozen().size()));
    for (const auto& f : m->frozen()) {
      const std::vector<uint8_t> b = graph_bytes(f->graph());
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  o.search = [m](const std::vector<float>& q) {
    std::vector<std::pair<uint32_t, float>> out;
    const std::vector<SegmentSearchResult> found = m->search(q, 10, 64).value();
    for (const auto& h : found) out.emplace_back(h.slot, h.distance);
    return out;
  };
  o.len = [m] { return m->len(); };
  return o;
}

Owner single_graph(bool quantized) {
  auto w = std::make_shared<hnsw_index::HNSWIndex>(hnsw_index::HNSWIndex::wrap_loaded(
      HNSWIndex::make(kDims, HNSWParams::with_defaults(8, 40), DistanceMetric::kL2, quantized)
          .value()));
  Owner o;
  o.name = quantized ? "single graph, SQ8" : "single graph";
  auto graph_error = [](Result<void, CoreError> r) -> Result<void, HNSWError> {
    if (r.has_value()) return {};
    return unexpected(HNSWError::internal(r.error().message()));
  };
  o.insert_batch = [w, graph_error](const Vectors& v, uint32_t) {
    return graph_error(w->insert_batch(spans(v)));
  };
  o.insert = [w, graph_error](const std::vector<float>& v, uint32_t) {
    return graph_error(w->insert(v));
  };
  o.begin_undo = [w] { w->begin_undo(); };
  o.roll_back = [w] { w->roll_back(); };
  o.keep = [w] { w->keep(); };
  o.state = [w] {
    std::vector<uint8_t> out = graph_bytes(w->index());
    out.push_back(static_cast<uint8_t>(w->vector_count()));
    return out;
  };
  o.search = [w](const std::vector<float>& q) {
    std::vector<std::pair<uint32_t, float>> out;
    const std::vector<std::pair<uint64_t, float>> found = w->search_ef(q, 10, 64).value();
    for (const auto& [slot, d] : found) out.emplace_back(static_cast<uint32_t>(slot), d);
    return out;
  };
  o.len = [w] { return w->len(); };
  return o;
}

std::vector<Owner> all_owners() {
  return {segments(false), segments(true), single_graph(false), single_graph(true)};
}

struct Before {
  std::vector<uint8_t> state;
  std::vector<std::vector<std::pair<uint32_t, float>>> hits;
  size_t len;
};

Before snapshot(const Owner& o, const Vectors& queries) {
  Before b{o.state(), {}, o.len()};
  for (const auto& q : queries) b.hits.push_back(o.search(q));
  return b;
}

void expect_unchanged(const Owner& o, const Before& before, const Vectors& queries) {
  EXPECT_EQ(o.len(), before.len);
  EXPECT_TRUE(o.state() == before.state) << "the graph's bytes changed";
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(o.search(queries[i]), before.hits[i]);
}

// The extension fails after `linked` of its nodes are linked, in the phase on the calling thread
// (a graph of fewer nodes than the builder links sequentially) or on the pool. The graph comes
// back to its owner as it was, and takes further writes.
TEST(GraphUndoTest, AFailedExtensionLeavesTheGraphAsItWas) {
  struct Case {
    size_t base;
    uint64_t linked;
  };
  const Case cases[] = {{100, 60}, {1500, 300}};
  const Vectors queries = testing::random_vectors(12, kDims, 7);
  for (const Case& c : cases) {
    for (Owner& o : all_owners()) {
      SCOPED_TRACE(o.name + ", base " + std::to_string(c.base));
      ASSERT_TRUE(o.insert_batch(testing::random_vectors(c.base, kDims, 1), 0).has_value());
      const Before before = snapshot(o, queries);
      const Vectors extra = testing::random_vectors(800, kDims, 2);

      FaultPoints::fail_after(c.linked);
      EXPECT_THROW((void)o.insert_batch(extra, 100000), std::bad_alloc);
      FaultPoints::disarm();
      expect_unchanged(o, before, queries);

      ASSERT_TRUE(o.insert(testing::random_vectors(1, kDims, 3)[0], 99999).has_value());
      ASSERT_TRUE(o.insert_batch(extra, 100000).has_value());
      EXPECT_EQ(o.len(), before.len + 1 + extra.size());
    }
  }
}

// Everything recorded between begin_undo() and roll_back() goes: single inserts (linked one by
// one), extensions, and the training of an SQ8 graph's parameters that a run reaches.
TEST(GraphUndoTest, ARecordedRunIsTakenBackWhole) {
  const Vectors queries = testing::random_vectors(12, kDims, 7);
  for (const size_t base : {size_t{40}, size_t{600}}) {
    for (Owner& o : all_owners()) {
      SCOPED_TRACE(o.name + ", base " + std::to_string(base));
      ASSERT_TRUE(o.insert_batch(testing::random_vectors(base, kDims, 1), 0).has_value());
      const Before before = snapshot(o, queries);
      const Vectors extra = testing::random_vectors(300, kDims, 2);

      o.begin_undo();
      for (size_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(o.insert(extra[i], static_cast<uint32_t>(50000 + i)).has_value());
      }
      ASSERT_TRUE(o.insert_batch(extra, 60000).has_value());
      o.roll_back();
      expect_unchanged(o, before, queries);

      o.begin_undo();
      ASSERT_TRUE(o.insert_batch(extra, 60000).has_value());
      o.keep();
      EXPECT_EQ(o.len(), before.len + extra.size());
    }
  }
}

// An extension on the pool into a graph large enough that the saved lists take several of the
// journal's blocks, taken back on purpose and by a failure late in the run.
TEST(GraphUndoTest, AJournalOfManyBlocksIsTakenBackWhole) {
  const Vectors queries = testing::random_vectors(12, kDims, 7);
  const Vectors base = testing::random_vectors(24000, kDims, 1);
  const Vectors extra = testing::random_vectors(6000, kDims, 2);
  for (Owner o : {segments(false), single_graph(true)}) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.insert_batch(base, 0).has_value());
    const Before before = snapshot(o, queries);

    o.begin_undo();
    ASSERT_TRUE(o.insert_batch(extra, 100000).has_value());
    o.roll_back();
    expect_unchanged(o, before, queries);

    FaultPoints::count();
    o.begin_undo();
    ASSERT_TRUE(o.insert_batch(extra, 100000).has_value());
    o.roll_back();
    const uint64_t points = FaultPoints::hits();
    FaultPoints::fail_after(points - 2);
    EXPECT_THROW((void)o.insert_batch(extra, 100000), std::bad_alloc);
    FaultPoints::disarm();
    expect_unchanged(o, before, queries);
  }
}

// A mutable segment that fills up while recording is frozen as usual; a roll-back takes its
// graph back from the frozen segment, in full precision and SQ8 alike.
TEST(GraphUndoTest, ASegmentFrozenWhileRecordingIsTakenBack) {
  for (const bool keep : {false, true}) {
    Owner o = segments(false, /*capacity=*/50);
    SCOPED_TRACE(keep ? "kept" : "taken back");
    const Vectors v = testing::random_vectors(80, kDims, 4);
    for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(o.insert(v[i], i).has_value());
    const Before before = snapshot(o, {v[0], v[60]});
    o.begin_undo();
    for (uint32_t i = 40; i < 80; ++i) ASSERT_TRUE(o.insert(v[i], i).has_value());
    if (!keep) {
      o.roll_back();
      expect_unchanged(o, before, {v[0], v[60]});
      continue;
    }
    o.keep();
    EXPECT_EQ(o.len(), 80u);
    EXPECT_NE(o.state(), before.state);
  }
}

}  // namespace
}  // namespace kovadb::hnsw
