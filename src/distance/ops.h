// Distance kernels over f32 vectors, dispatched once at run time to the best build the
// processor supports. Every build uses the same summation order, so all builds return
// bit-identical results.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kovadb::distance {

// The distance function of a graph, a store and its segments. The value is stored on disk.
enum class DistanceMetric : uint8_t {
  kL2 = 0,      // squared Euclidean distance inside the graph
  kCosine = 1,  // one minus the cosine similarity
  kNegDot = 2,  // the negated inner product
};

// Sum of a[i] * b[i]. Callers pass arrays of equal length; with unequal lengths both kernels
// run over the first min(a.size(), b.size()) elements and never read past either array.
float dot_product(std::span<const float> a, std::span<const float> b);
// Sum of (a[i] - b[i])^2.
float l2_distance_squared(std::span<const float> a, std::span<const float> b);
// dot_product(v, v).
float norm_squared(std::span<const float> v);
// dot_product(a, b[j]) and l2_distance_squared(a, b[j]) of one a against four arrays, into
// out[j] for j in [0, 4): the same bits as four single calls, computed side by side so that
// the four sums overlap. REQUIRES: every b[j] holds a.size() floats.
void dot_product_x4(std::span<const float> a, const float* const* b, float* out);
void l2_distance_squared_x4(std::span<const float> a, const float* const* b, float* out);

// Graph distances built on the kernels (full-precision vectors, query q, node vector v).
// Cosine: 1 - dot / (sqrt(|q|^2) * sqrt(|v|^2)), or 1.0 when either norm is zero.
float cosine_distance(std::span<const float> q, std::span<const float> v);
// The cosine formula over a dot product and the two squared norms. Given dot_product(q, v),
// norm_squared(q) and norm_squared(v) it returns the bits of cosine_distance(q, v), so a caller
// may compute each norm once and keep it.
inline float cosine_from_parts(float dot, float q_norm_squared, float v_norm_squared) {
  if (q_norm_squared == 0.0f || v_norm_squared == 0.0f) return 1.0f;
  return 1.0f - dot / (std::sqrt(q_norm_squared) * std::sqrt(v_norm_squared));
}
// cosine_distance(q, v) with both squared norms given (as norm_squared computes them).
inline float cosine_distance_with_norms(std::span<const float> q, std::span<const float> v,
                                        float q_norm_squared, float v_norm_squared) {
  return cosine_from_parts(dot_product(q, v), q_norm_squared, v_norm_squared);
}
// NegDot: -dot_product(q, v).
inline float neg_dot_distance(std::span<const float> q, std::span<const float> v) {
  return -dot_product(q, v);
}
// The graph's distance for metric m: squared L2, cosine distance or negated dot product.
float metric_distance(DistanceMetric m, std::span<const float> q, std::span<const float> v);

// Which kernel build the dispatcher chose (for tests and benchmarks).
enum class KernelBuild : uint8_t { kPortable, kAvx2, kAvx512 };
KernelBuild selected_build();
const char* kernel_build_name(KernelBuild build);

// Direct access to each build, for tests that compare builds bit for bit and for
// benchmarks. A build the processor cannot run is reported as unavailable; calling it
// throws AssertionFailure. There is no AVX-512 build: under the shared summation order its
// wider registers would not shorten the dependency chains, so it could not be faster.
bool build_available(KernelBuild build);
float dot_product_with(KernelBuild build, std::span<const float> a, std::span<const float> b);
float l2_distance_squared_with(KernelBuild build, std::span<const float> a,
                               std::span<const float> b);
void dot_product_x4_with(KernelBuild build, std::span<const float> a, const float* const* b,
                         float* out);
void l2_distance_squared_x4_with(KernelBuild build, std::span<const float> a, const float* const* b,
                                 float* out);

}  // namespace kovadb::distance
