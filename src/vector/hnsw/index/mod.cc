/*
 * Builds and maintains a layered nearest-neighbour graph, and draws each inserted node's level
 * from a seeded generator. An insertion stores the vector, walks down from the entry point, picks
 * neighbours at each level and writes links both ways, pruning a neighbour's list when it outgrows
 * its limit. Distances between nodes come from full vectors, or from SQ8 codes when the storage is
 * trained. Working memory is leased scratch that nested steps share, so what one step leaves there
 * may be overwritten by the next. Deletion only moves the entry point, and renumbering rewrites
 * node ids in breadth-first order.
 */
#include "src/vector/hnsw/index/mod.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "src/common/float_order.h"
#include "src/vector/hnsw/index/neighbor_rule.h"

namespace kovadb::hnsw {
// The generator starts from params.seed, so equal seeds and equal insertion sequences draw equal
// levels.
HNSWIndex::HNSWIndex(NodeStorage storage, HNSWParams params, DistanceMetric metric)
    : storage_(std::move(storage)), params_(params), rng_state_(params.seed), metric_(metric) {
  // Only the cosine formula reads the vectors' kernel norms.
  if (metric_ != DistanceMetric::kCosine) storage_.drop_kernel_norms();
}

Result<HNSWIndex, HNSWError> HNSWIndex::make(size_t dims, const HNSWParams& params,
                                             DistanceMetric metric, bool sq8) {
  // Validation comes first because the storage layout is built from params.m and params.max_level.
  auto valid = params.validate();
  if (!valid) return unexpected(HNSWError::invalid_params(valid.error()));
  NodeStorage storage = sq8 ? NodeStorage::make_sq8(dims, params.m, params.max_level)
                            : NodeStorage::make(dims, params.m, params.max_level);
  return HNSWIndex(std::move(storage), params, metric);
}

HNSWIndex HNSWIndex::from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                                const HNSWParams& params, uint64_t rng_state,
                                DistanceMetric metric) {
  HNSWIndex index(std::move(storage), params, metric);
  index.entry_point_ = entry_point;
  // Replaces the state the constructor took from the seed, so later insertions continue the level
  // sequence instead of repeating it from the start.
  index.rng_state_ = rng_state;
  return index;
}

// The level is the integer part of -ln(u) * ml, capped at max_level - 1, so higher levels are
// exponentially rarer. With upper = 2^27, u is 0.03125 and -ln(u) about 3.47; ml = 0.36 gives r of
// about 1.25, hence level 1.
uint8_t HNSWIndex::draw_level(uint64_t& state, float ml, uint8_t max_level) {
  state = state * 0x5851F42D4C957F2DULL + 1;
  auto upper = static_cast<uint32_t>(state >> 32);
  // One rounding: the 32-bit value as a fixed-point number with 32 fractional bits.
  float u = static_cast<float>(upper) * 0x1p-32f;
  float r = -(std::log(u) * ml);
  // When upper is 0, u is 0 and r becomes infinite; the saturating cast and the clamp turn that
  // into a finite level before the cap applies.
  uint32_t level = std::min(saturating_cast<uint32_t>(r), 255u);
  auto cap = static_cast<uint8_t>(max_level - 1);
  return static_cast<uint8_t>(std::min<uint32_t>(level, cap));
}

Result<uint32_t, HNSWError> HNSWIndex::insert(std::span<const float> vector) {
  // Both checks run before anything is allocated or drawn, so a refused vector leaves the storage
  // and the generator state untouched.
  if (vector.size() != storage_.dims())
    return unexpected(HNSWError::dimension_mismatch(storage_.dims(), vector.size()));
  if (!all_finite_vector(vector)) return unexpected(HNSWError::invalid_vector());

  uint32_t id = storage_.allocate_node();
  uint8_t level = draw_level(rng_state_, params_.ml, params_.max_level);
  storage_.set_vector(id, vector);
  storage_.set_slot(id, id);
  storage_.set_level(id, level);
  // The upper lists must exist before link_node writes neighbours at levels 1 and up.
  if (level >= 1) storage_.allocate_upper_levels(id, level);

  // The first node has nothing to link to and becomes the entry point whatever its level.
  if (!entry_point_.has_value()) {
    entry_point_ = id;
    return id;
  }
  KOVA_TRY(link_node(id, vector, level));
  if (!entry_point_.has_value())
    return unexpected(HNSWError::internal("Entry point should exist after first insert"));
  // Moved only after linking, because link_node has to start from the old entry point; on equal
  // levels the old one stays.
  if (level > storage_.level(*entry_point_)) entry_point_ = id;
  return id;
}

// Draws no level, so the generator state, and with it the levels of later insertions, is the same
// as if this node had not been added.
Result<uint32_t, HNSWError> HNSWIndex::insert_unlinked(std::span<const float> vector) {
  if (vector.size() != storage_.dims())
    return unexpected(HNSWError::dimension_mismatch(storage_.dims(), vector.size()));
  if (!all_finite_vector(vector)) return unexpected(HNSWError::invalid_vector());
  const uint32_t id = storage_.allocate_node();
  storage_.set_vector(id, vector);
  storage_.set_slot(id, id);
  storage_.set_level(id, 0);
  return id;
}

// Unlike insert, this leaves the entry point where it is, even when `level` is above the entry
// point's level.
Result<void, HNSWError> HNSWIndex::insert_into_graph(uint32_t node, std::span<const float> vector,
                                                     uint8_t level) {
  return link_node(node, vector, level);
}

Result<void, HNSWError> HNSWIndex::link_node(uint32_t q, std::span<const float> x, uint8_t level) {
  if (!entry_point_.has_value()) return unexpected(HNSWError::empty_index());
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const uint32_t entry = *entry_point_;
  const uint8_t top = storage_.level(entry);
  const float x_norm = query_norm(x);
  // Hands the hits of one layer to the next as starting points. The ids are copied out because the
  // next search reads entry_points while it fills nearest.
  auto take_ids = [&b] {
    b.entry_points.clear();
    for (const Candidate& c : b.nearest) b.entry_points.push_back(c.id);
  };

  b.entry_points.assign(1, entry);
  // Above the node's own level the walk only looks for a good starting point, so it keeps a single
  // nearest node per layer. With top = 3 and level = 1 it visits layers 3 and 2, and linking then
  // covers 1 and 0.
  for (int lc = top; lc > static_cast<int>(level); --lc) {
    KOVA_TRY(search_layer_internal(b.walk, x, x_norm, nullptr, b.entry_points, 1,
                                   static_cast<uint8_t>(lc), b.nearest));
    take_ids();
  }
  // The counter is a signed int so that it can pass below 0 and end the loop; an unsigned one
  // would wrap around.
  for (int lc = level; lc >= 0; --lc) {
    const auto lvl = static_cast<uint8_t>(lc);
    KOVA_TRY(search_layer_internal(b.walk, x, x_norm, nullptr, b.entry_points,
                                   params_.ef_construction, lvl, b.nearest));
    // Level 0 allows twice as many links as the others: with m = 16, 32 there and 16 above.
    const size_t limit = lc == 0 ? 2 * params_.m : params_.m;
    KOVA_TRY(heuristic(b.source, b.selection, b.nearest, limit));
    // Copied out of the selection because prune, called inside the loop below, overwrites
    // selection.selected.
    b.neighbors.assign(b.selection.selected.begin(), b.selection.selected.end());
    storage_.set_neighbors_at_level(q, lvl, b.neighbors);

    for (uint32_t n : b.neighbors) {
      storage_.neighbors_at_level_into(n, lvl, b.list);
      // A neighbour that already lists q is left alone, so the back link is not stored twice.
      if (std::find(b.list.begin(), b.list.end(), q) != b.list.end()) continue;
      b.list.push_back(q);
      // While there is room q is simply appended; otherwise the list, now one over the limit, is
      // pruned, which may drop q or an older link. Links are therefore not necessarily mutual.
      if (b.list.size() <= limit) {
        storage_.set_neighbors_at_level(n, lvl, b.list);
        continue;
      }
      std::span<const float> base;
      if (!storage_.sq8_enabled()) {
        base = storage_.vector_f32(n);
      } else {
        // The neighbour's vector gets its own buffer: during prune, load_source overwrites
        // s.source and source_distance overwrites s.other, while base must stay intact.
        b.source.base.resize(storage_.dims());
        if (!storage_.get_dequantized_into(n, b.source.base.data()))
          return unexpected(HNSWError::vector_not_found(n));
        base = b.source.base;
      }
      KOVA_TRY(prune(b.source, b.selection, b.list, base, limit));
      storage_.set_neighbors_at_level(n, lvl, b.selection.selected);
    }
    // The next layer starts from all the hits of this one, not just from the neighbours selected
    // as links.
    take_ids();
  }
  return {};
}

// ---- neighbour-selection heuristic ----

void HNSWIndex::prepare_source(SourceScratch& s, std::span<const float> source) const {
  s.norm = query_norm(source);
  prepare_query(source, s.prepared);
}

Result<std::span<const float>, HNSWError> HNSWIndex::load_source(SourceScratch& s,
                                                                 uint32_t a) const {
  if (!storage_.sq8_enabled()) {
    // The norm matters only to the cosine formula, so other metrics get 0 and do not touch the
    // kernel norms, which the constructor has dropped for them.
    s.norm = metric_ == DistanceMetric::kCosine ? storage_.kernel_norm(a) : 0.0f;
    return storage_.vector_f32(a);
  }
  s.source.resize(storage_.dims());
  if (!storage_.get_dequantized_into(a, s.source.data()))
    return unexpected(HNSWError::vector_not_found(a));
  std::span<const float> source(s.source);
  const auto& params = storage_.sq8_params();
  if (storage_.sq8_trained() && params.has_value() && a < storage_.norms().size() &&
      a < storage_.code_sums().size() && std::isfinite(params->offset) && params->scale > 0.0f &&
      std::abs(params->offset) < 65536.0f * params->scale) {
    // Re-quantising offset + scale * c gives c back (the rounding error stays below 0.01 of a
    // code step while |offset| / scale < 2^16), and the norm and code sum of that prepared form
    // are the stored ones bit for bit; so skip quantising the node's vector again.
    const uint8_t* codes = storage_.codes(a);
    s.prepared.codes.assign(codes, codes + storage_.dims());
    s.prepared.norm = storage_.norms()[a];
    s.prepared.code_sum = storage_.code_sums()[a];
    // s.norm is not updated on this path; source_distance reads it only when SQ8 is off.
    return source;
  }
  prepare_source(s, source);
  return source;
}

// Expects `s` to hold the norm or prepared form of this same `source`, as left by the latest
// prepare_source or load_source.
Result<float, HNSWError> HNSWIndex::source_distance(SourceScratch& s, std::span<const float> source,
                                                    uint32_t node) const {
  if (!storage_.sq8_enabled()) {
    if (metric_ != DistanceMetric::kCosine)
      return distance::metric_distance(metric_, source, storage_.vector_f32(node));
    return distance::cosine_distance_with_norms(source, storage_.vector_f32(node), s.norm,
                                                storage_.kernel_norm(node));
  }
  if (storage_.sq8_trained() && storage_.sq8_params().has_value()) {
    // When the storage gives no estimate for this node, control falls through to measuring the
    // dequantised vector.
    auto e = storage_.distance_sq8(s.prepared, node);
    if (e.has_value()) return *e;
  }
  // Uses s.other rather than s.source, because `source` may be a view of s.source.
  s.other.resize(storage_.dims());
  if (!storage_.get_dequantized_into(node, s.other.data()))
    return unexpected(HNSWError::vector_not_found(node));
  return distance::metric_distance(metric_, source, s.other);
}

bool HNSWIndex::SourceRule::keeps(const Candidate& c, std::span<const uint32_t> chosen) const {
  // The rule can only answer yes or no, so a failure is parked in `error`; rejecting everything
  // afterwards avoids further reads until heuristic or prune reports it.
  if (error.has_value()) return false;
  // The first candidate has nothing to be compared with, so it is kept without loading its vector.
  if (chosen.empty()) return true;
  auto source = index.load_source(scratch, c.id);
  if (!source) {
    error = std::move(source).error();
    return false;
  }
  // Compares the candidate's distance to each chosen neighbour with its distance to the base, and
  // stops at the first one that covers it.
  for (uint32_t s : chosen) {
    auto d = index.source_distance(scratch, *source, s);
    if (!d) {
      error = std::move(d).error();
      return false;
    }
    if (covered_by_chosen(*d, c.distance)) return false;
  }
  return true;
}

Result<void, HNSWError> HNSWIndex::heuristic(SourceScratch& s, neighbor_rule::Selection& selection,
                                             std::span<const Candidate> candidates,
                                             size_t limit) const {
  SourceRule rule{*this, s, {}};
  neighbor_rule::select(rule, selection, candidates, limit);
  if (rule.error.has_value()) return unexpected(std::move(*rule.error));
  return {};
}

Result<void, HNSWError> HNSWIndex::prune(SourceScratch& s, neighbor_rule::Selection& selection,
                                         std::span<const uint32_t> ids, std::span<const float> base,
                                         size_t limit) const {
  // The distances from base must all be taken before the rule runs, since keeps calls load_source,
  // which replaces the prepared form of base in `s`.
  prepare_source(s, base);
  std::vector<float>& distances = selection.distances;
  distances.clear();
  for (uint32_t id : ids) {
    KOVA_ASSIGN_OR_RETURN(float d, source_distance(s, base, id));
    // distances[i] belongs to ids[i]; the pruning rule receives the two as parallel lists.
    distances.push_back(d);
  }
  SourceRule rule{*this, s, {}};
  neighbor_rule::prune(rule, selection, ids, distances, neighbor_rule::kUnknownKept, limit);
  if (rule.error.has_value()) return unexpected(std::move(*rule.error));
  return {};
}

Result<std::vector<uint32_t>, HNSWError> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, size_t limit) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  KOVA_TRY(heuristic(b.source, b.selection, candidates, limit));
  // Returns a copy, as the selection belongs to the leased buffers.
  return b.selection.selected;
}

Result<std::vector<uint32_t>, HNSWError> HNSWIndex::select_neighbors_heuristic(
    std::span<const float> base, std::span<const uint32_t> ids, size_t limit) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  KOVA_TRY(prune(b.source, b.selection, ids, base, limit));
  return b.selection.selected;
}

// ---- deletion and renumbering ----

Result<void, HNSWError> HNSWIndex::mark_deleted(uint32_t node) {
  if (node >= storage_.len() || !entry_point_.has_value() || node != *entry_point_) return {};
  std::optional<uint32_t> linked;
  uint8_t linked_level = 0;
  const size_t n = storage_.len();
  for (size_t i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(i);
    if (id == node) continue;
    const uint8_t level = storage_.level(id);
    // Level 0 is checked first, then the upper lists, where upper[l - 1] holds level l.
    bool has_links = !storage_.level0_neighbors(id).empty();
    const auto& upper = storage_.upper_lists(id);
    for (size_t l = 1; !has_links && l <= level && l <= upper.size(); ++l)
      has_links = !upper[l - 1].empty();
    // The strict comparison with ascending ids makes the lowest id win a tie: among linked nodes 4
    // (level 1), 7 (level 2) and 9 (level 2), node 7 is taken.
    if (has_links && (!linked.has_value() || level > linked_level)) {
      linked = id;
      linked_level = level;
    }
  }
  // With no linked node left this clears the entry point, and the next insert then takes that
  // role.
  entry_point_ = linked;
  return {};
}

Result<void, HNSWError> HNSWIndex::mark_deleted_batch(std::span<const uint32_t> nodes) {
  for (uint32_t node : nodes) KOVA_TRY(mark_deleted(node));
  return {};
}

Result<void, HNSWError> HNSWIndex::mark_deleted_slot(uint32_t slot) {
  if (!entry_point_.has_value() || storage_.slot(*entry_point_) != slot) return {};
  return mark_deleted(*entry_point_);
}

Result<size_t, HNSWError> HNSWIndex::optimize_cache_locality() {
  if (!entry_point_.has_value()) return unexpected(HNSWError::empty_index());
  const size_t n = storage_.len();
  if (n == 0) return size_t{0};

  // The order vector doubles as the FIFO queue of the breadth-first walk.
  std::vector<uint32_t> order;
  order.reserve(n);
  std::vector<bool> visited(n, false);
  order.push_back(*entry_point_);
  visited[*entry_point_] = true;
  // The size is read again on each pass because the loop body appends to `order`.
  for (size_t head = 0; head < order.size(); ++head) {
    for (uint32_t id : storage_.level0_neighbors(order[head])) {
      if (id < n && !visited[id]) {
        visited[id] = true;
        order.push_back(id);
      }
    }
  }
  // Adding the unreached nodes makes `order` a permutation of all n ids. With n = 4, entry point 2
  // and a single level 0 link pair between 2 and 0, it is 2, 0, 1, 3.
  for (size_t i = 0; i < n; ++i)
    if (!visited[i]) order.push_back(static_cast<uint32_t>(i));

  // A reordering that cannot get its new node block leaves the graph as it was and says so.
  if (!storage_.permute(order)) {
    const size_t node_size = storage_.node_size();
    // Tests by division whether n * node_size would overflow, so the product in the message below
    // cannot wrap.
    if (node_size != 0 && n > SIZE_MAX / node_size) {
      return unexpected(HNSWError::storage(
          fmt::format("Invalid layout for reorder: {} nodes of {} bytes", n, node_size)));
    }
    return unexpected(
        HNSWError::storage(fmt::format("Allocation failed for reorder: {} bytes", n * node_size)));
  }
  // The walk put the old entry point first in `order`, so its new id is 0.
  entry_point_ = 0;
  return n;
}

}  // namespace kovadb::hnsw
