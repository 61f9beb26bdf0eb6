// Shared value types of the HNSW graph: construction parameters, search hits, the queue
// element of every layer search and the compile-time metric markers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "src/common/float_order.h"
#include "src/common/result.h"

namespace kovadb::hnsw {

// Construction parameters of one graph. Field order is also the order in the serialised graph.
struct HNSWParams {
  uint64_t m = 16;                 // neighbours per node above level 0; level 0 keeps 2*m
  uint64_t ef_construction = 100;  // candidate-list width while a node is inserted
  float ml = 0.0f;                 // level factor: level = -ln(u) * ml
  uint64_t seed = 42;              // initial state of the level generator
  uint8_t max_level = 8;           // levels a node may have; drawn levels are at most max_level-1

  // The parameters every graph of the system is built with: ml = 1 / ln(m) in f32, seed 42 and
  // max_level 8. Not validated.
  static HNSWParams with_defaults(uint64_t m, uint64_t ef_construction);

  // Nothing, or the message of the first rule that fails (in the order they are listed in the
  // implementation). A NaN ml passes: the test is an ordered comparison.
  Result<void, std::string> validate() const;
};

// 1 / ln(m), with the logarithm rounded to f32 before the division.
float level_factor(uint64_t m);

// One hit of a graph search: the node's slot field and its final distance.
struct SearchResult {
  uint32_t id = 0;
  float distance = 0.0f;
};

// Queue element of the layer searches: a layer distance and a node id. Ordered by distance
// (NaN after every number, NaN equal to NaN), then by id.
struct Candidate {
  float distance = 0.0f;
  uint32_t id = 0;
};

inline bool candidate_less(const Candidate& a, const Candidate& b) {
  int c = total_compare(a.distance, b.distance);
  return c != 0 ? c < 0 : a.id < b.id;
}

// candidate_less as a type, so that sorts inline it rather than call through a pointer.
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};

// The distance's bits mapped so that unsigned order is total_compare's order: negative
// numbers below positive ones, -0 equal to +0, every NaN equal to every other and above every
// number. Computed without a branch.
inline uint32_t distance_order_bits(float d) {
  const uint32_t bits = std::bit_cast<uint32_t>(d);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  // Negative numbers have every bit flipped, positive ones only the sign.
  uint32_t ordered = bits ^ (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) | 0x80000000u);
  ordered = magnitude == 0 ? 0x80000000u : ordered;
  return magnitude > 0x7F800000u ? 0xFFFFFFFFu : ordered;
}

// candidate_less as one unsigned comparison: a < b exactly when candidate_key(a) <
// candidate_key(b).
inline uint64_t candidate_key(float distance, uint32_t id) {
  return (static_cast<uint64_t>(distance_order_bits(distance)) << 32) | id;
}
inline uint64_t candidate_key(const Candidate& c) { return candidate_key(c.distance, c.id); }

// Heap comparators: the max-heap keeps the farthest on top, the min-heap the nearest.
struct FarthestOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};
struct NearestOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};

// False when any component is NaN or infinite (its bits without the sign are at least
// 0x7F800000).
inline bool all_finite_vector(std::span<const float> v) {
  for (float x : v) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    if ((bits & 0x7FFFFFFFu) >= 0x7F800000u) return false;
  }
  return true;
}

// Compile-time metric markers: the layer searches exist once per marker so that the distance
// formula is fixed inside their loops.
struct L2 {};
struct Cosine {};
struct NegDot {};

}  // namespace kovadb::hnsw
