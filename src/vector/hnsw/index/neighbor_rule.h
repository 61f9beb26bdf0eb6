// The neighbour-selection rule of every graph insertion path.
#pragma once

#include "src/vector/hnsw/index/query_buffers.h"

namespace kovadb::hnsw {

// Whether a candidate at `to_base` from the node whose list is chosen is covered by an already
// chosen neighbour at `to_chosen` from the candidate: that neighbour lies strictly nearer to it
// than the node does, so the candidate is not kept for itself (it may still fill the list).
// Distances compare in total order: a NaN distance lies beyond every number, so a candidate at
// an unknown distance from the node is covered by any chosen neighbour at a known one, and an
// unknown distance to a chosen neighbour covers nothing.
inline bool covered_by_chosen(float to_chosen, float to_base) {
  return distance_order_bits(to_chosen) < distance_order_bits(to_base);
}

}  // namespace kovadb::hnsw
