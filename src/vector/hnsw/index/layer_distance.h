// The distance of a graph's layer searches, shared by the plain and the filtered walks: the
// SQ8 estimate when the query is prepared and the node has codes, else the metric's formula
// over the stored (or dequantised) vector. Internal to the graph's search code.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "src/compression/scalar.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw::internal {

// The graph distance of metric marker M between a query and a full-precision vector.
// `q_norm` is distance::norm_squared(q) and `v_norm` that of v; only cosine reads them.
template <typename M>
inline float metric_formula(std::span<const float> q, std::span<const float> v, float q_norm,
                            float v_norm) {
  if constexpr (std::is_same_v<M, L2>) {
    return distance::l2_distance_squared(q, v);
  } else if constexpr (std::is_same_v<M, Cosine>) {
    return distance::cosine_distance_with_norms(q, v, q_norm, v_norm);
  } else {
    static_assert(std::is_same_v<M, NegDot>);
    return -distance::dot_product(q, v);
  }
}

// The query's squared norm as the cosine formula needs it (0 for the other metrics).
template <typename M>
inline float query_norm(std::span<const float> q) {
  if constexpr (std::is_same_v<M, Cosine>) {
    return distance::norm_squared(q);
  } else {
    return 0.0f;
  }
}

// metric_formula<M> from q to the four stored full-precision vectors of nodes[0, 4) into
// out[0, 4), with the same bits as one at a time.
template <typename M>
inline void layer_distances_f32_x4(const NodeStorage& s, std::span<const float> q, float q_norm,
                                   const uint32_t* nodes, float* out) {
  const float* v[4] = {s.vector_f32(nodes[0]).data(), s.vector_f32(nodes[1]).data(),
                       s.vector_f32(nodes[2]).data(), s.vector_f32(nodes[3]).data()};
  if constexpr (std::is_same_v<M, L2>) {
    distance::l2_distance_squared_x4(q, v, out);
  } else if constexpr (std::is_same_v<M, Cosine>) {
    distance::dot_product_x4(q, v, out);
    for (size_t j = 0; j < 4; ++j) {
      out[j] = distance::cosine_from_parts(out[j], q_norm, s.kernel_norm(nodes[j]));
    }
  } else {
    static_assert(std::is_same_v<M, NegDot>);
    distance::dot_product_x4(q, v, out);
    for (size_t j = 0; j < 4; ++j) out[j] = -out[j];
  }
}

// metric_formula<M> from q to the stored full-precision vectors of nodes[0, count) into
// out[0, count), four at a time with the same bits as one at a time. A last group of two or
// three repeats its last node to fill the four lanes: one four-lane call costs about what one
// single call does, as the single call waits on its own chain of multiply-adds. REQUIRES:
// !s.sq8_enabled().
template <typename M>
inline void layer_distances_f32(const NodeStorage& s, std::span<const float> q, float q_norm,
                                const uint32_t* nodes, size_t count, float* out) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) layer_distances_f32_x4<M>(s, q, q_norm, nodes + i, out + i);
  const size_t left = count - i;
  if (left >= 2) {
    const uint32_t group[4] = {nodes[i], nodes[i + 1], nodes[count - 1], nodes[count - 1]};
    float group_out[4];
    layer_distances_f32_x4<M>(s, q, q_norm, group, group_out);
    for (size_t j = 0; j < left; ++j) out[i + j] = group_out[j];
  } else if (left == 1) {
    const float v_norm = std::is_same_v<M, Cosine> ? s.kernel_norm(nodes[i]) : 0.0f;
    out[i] = metric_formula<M>(q, s.vector_f32(nodes[i]), q_norm, v_norm);
  }
}

// The layer distance of node n into `out`; false when the node's vector cannot be read.
// `q_norm` is query_norm<M>(query); `scratch` holds dims floats for a dequantised vector.
template <typename M>
inline bool layer_distance(const NodeStorage& s, std::span<const float> query, float q_norm,
                           const compression::scalar::PreparedQuery* prepared, uint32_t n,
                           float* scratch, float& out) {
  if (prepared != nullptr) {
    auto e = s.distance_sq8(*prepared, n);
    if (e.has_value()) {
      out = *e;
      return true;
    }
  }
  if (!s.sq8_enabled()) {
    const float v_norm = std::is_same_v<M, Cosine> ? s.kernel_norm(n) : 0.0f;
    out = metric_formula<M>(query, s.vector_f32(n), q_norm, v_norm);
    return true;
  }
  if (!s.get_dequantized_into(n, scratch)) return false;
  std::span<const float> v(scratch, s.dims());
  out = metric_formula<M>(query, v, q_norm, query_norm<M>(v));
  return true;
}

}  // namespace kovadb::hnsw::internal
