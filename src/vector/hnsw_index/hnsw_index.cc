/*
 * Puts dimension checks, a vector count and undo around one graph, and turns the graph's errors
 * into CoreError. Both insert paths check their input, change the graph and raise vector_count_
 * only after that has succeeded. A batch is built under a GraphUndo recording, either one the
 * caller has already opened or one of its own. Each recording is ended by keep() or roll_back(),
 * and a new one cannot start before that.
 */
#include "src/vector/hnsw_index/hnsw_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/common/undo.h"
#include "src/vector/hnsw/index/parallel.h"

namespace kovadb::hnsw_index {

Result<HNSWIndex, CoreError> HNSWIndex::new_with_params(size_t max_elements, size_t dimensions,
                                                        size_t m, size_t ef_construction,
                                                        size_t ef_search, DistanceMetric metric) {
  hnsw::HNSWParams params = hnsw::HNSWParams::with_defaults(m, ef_construction);
  // Bad parameters are refused here, before a wrapper exists.
  KOVA_ASSIGN_OR_RETURN(hnsw::HNSWIndex graph,
                        hnsw::HNSWIndex::make(dimensions, params, metric, /*sq8=*/false));
  HNSWIndex wrapper(std::move(graph));
  wrapper.max_elements_ = max_elements;
  wrapper.m_ = m;
  wrapper.ef_construction_ = ef_construction;
  wrapper.dimensions_ = dimensions;
  wrapper.ef_search_ = ef_search;
  wrapper.vector_count_ = 0;
  return wrapper;
}

HNSWIndex HNSWIndex::wrap_loaded(hnsw::HNSWIndex index) {
  // The figures are read before the move below, which leaves `index` in a moved-from state.
  const size_t nodes = index.len();
  const hnsw::HNSWParams params = index.params();
  const size_t dims = index.storage().dims();
  HNSWIndex wrapper(std::move(index));
  wrapper.max_elements_ = std::max<size_t>(nodes, 1000000);
  wrapper.m_ = params.m;
  wrapper.ef_construction_ = params.ef_construction;
  wrapper.dimensions_ = dims;
  wrapper.ef_search_ = params.ef_construction;
  wrapper.vector_count_ = nodes;
  return wrapper;
}

Result<void, CoreError> HNSWIndex::insert(std::span<const float> vector) {
  if (vector.size() != dimensions_) {
    return unexpected(CoreError(
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimensions_, vector.size())));
  }
  fault_point();
  // An error returns from here, so the count below covers only nodes that went in.
  KOVA_TRY(index_.insert(vector));
  ++vector_count_;
  return {};
}

Result<void, CoreError> HNSWIndex::insert_batch(std::span<const std::span<const float>> vectors) {
  // The whole batch is checked before the graph is touched: with a bad vector at position 2 of 3,
  // the first two are not inserted either. The lowest bad position is the one reported.
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != dimensions_) {
      return unexpected(CoreError(fmt::format("Vector {} dimension mismatch: expected {}, got {}",
                                              i, dimensions_, vectors[i].size())));
    }
    if (!hnsw::all_finite_vector(vectors[i])) {
      return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
    }
  }
  // Returns before a recording is opened, since there is nothing to take back.
  if (vectors.empty()) return {};
  // Without the caller's recording, this call records its own and takes back a failure itself.
  auto extend = [&]() -> Result<void, CoreError> {
    auto built = hnsw::extend_graph(index_, vectors);
    if (!built.has_value()) return unexpected(std::move(built).error().to_core_error());
    vector_count_ += vectors.size();
    return {};
  };
  // Under the caller's recording a failure is returned as it is; the graph may be half built until
  // the caller runs roll_back().
  if (undo_ != nullptr) return extend();
  begin_undo();
  return keep_or_roll_back(extend, [this] { keep(); }, [this] { roll_back(); });
}

void HNSWIndex::begin_undo() {
  KOVA_CHECK(undo_ == nullptr, "a graph recorded twice");
  undo_ = std::make_unique<hnsw::GraphUndo>(index_);
  // Saved separately because GraphUndo is given the graph alone and does not see the wrapper's
  // count.
  undo_vector_count_ = vector_count_;
}

void HNSWIndex::roll_back() {
  KOVA_CHECK(undo_ != nullptr, "a roll-back without a recording");
  // Moving the pointer out ends the recording at once: undo_ is null from here on, so a later
  // begin_undo() passes its check. The local owner frees the record when the function returns.
  std::unique_ptr<hnsw::GraphUndo> undo = std::move(undo_);
  undo->roll_back(index_);
  vector_count_ = undo_vector_count_;
}

void HNSWIndex::keep() {
  KOVA_CHECK(undo_ != nullptr, "a keep without a recording");
  std::unique_ptr<hnsw::GraphUndo> undo = std::move(undo_);
  undo->keep(index_);
}

Result<std::vector<std::pair<uint64_t, float>>, CoreError> HNSWIndex::search_ef(
    std::span<const float> query, size_t k, size_t ef) const {
  if (query.size() != dimensions_) {
    return unexpected(CoreError(
        fmt::format("Query dimension mismatch: expected {}, got {}", dimensions_, query.size())));
  }
  KOVA_ASSIGN_OR_RETURN(std::vector<hnsw::SearchResult> hits, index_.search(query, k, ef));
  std::vector<std::pair<uint64_t, float>> out;
  out.reserve(hits.size());
  // h.id is the node's slot, not its position in the graph, which is why hits stay comparable
  // after a renumbering.
  for (const auto& h : hits) out.emplace_back(static_cast<uint64_t>(h.id), h.distance);
  return out;
}

Result<size_t, CoreError> HNSWIndex::optimize_cache_locality() {
  auto n = index_.optimize_cache_locality();
  if (!n) return unexpected(CoreError(fmt::format("Optimization failed: {}", n.error().message())));
  return *n;
}

Result<void, CoreError> HNSWIndex::mark_deleted_slot(uint32_t slot) {
  KOVA_TRY(index_.mark_deleted_slot(slot));
  return {};
}

}  // namespace kovadb::hnsw_index
