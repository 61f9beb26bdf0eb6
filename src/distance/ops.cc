/*
 * Routes distance calls to the fastest kernel build that the processor can run. The plain calls go
 * through four atomic function pointers. Each pointer starts at a resolver, so the first call
 * through it detects the build, replaces the pointer and still returns a result, while later calls
 * reach the kernel directly. The calls that name a build bypass these pointers and check
 * availability instead. Cosine and metric distances are composed from the dispatched calls, so
 * they follow the same choice.
 */
#include "src/distance/ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "src/common/check.h"
#include "src/distance/kernels.h"

namespace kovadb::distance {
namespace {

using PairKernel = float (*)(const float*, const float*, size_t);
using QuadKernel = void (*)(const float*, const float* const*, size_t, float*);

// Both features are required. The compile-time switch comes first: without it the AVX2 kernels are
// not referenced at all, and the answer is false on any processor.
bool cpu_has_avx2_fma() {
#if defined(KOVA_DISTANCE_AVX2)
  // Fills in the feature data the two queries read, which matters if a call arrives before static
  // constructors have run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Feature detection runs once per process; the function-local static makes concurrent first
// calls safe.
KernelBuild detected_build() {
  static const KernelBuild build = cpu_has_avx2_fma() ? KernelBuild::kAvx2 : KernelBuild::kPortable;
  return build;
}

// Anything other than a compiled-in AVX2 build yields the portable kernel, kAvx512 included.
// Callers that accept a build from outside must therefore check build_available first.
PairKernel dot_kernel_for(KernelBuild build) {
#if defined(KOVA_DISTANCE_AVX2)
  if (build == KernelBuild::kAvx2) return &internal::dot_avx2;
#endif
  (void)build;
  return &internal::dot_portable;
}

PairKernel l2_kernel_for(KernelBuild build) {
#if defined(KOVA_DISTANCE_AVX2)
  if (build == KernelBuild::kAvx2) return &internal::l2_squared_avx2;
#endif
  (void)build;
  return &internal::l2_squared_portable;
}

QuadKernel dot_x4_kernel_for(KernelBuild build) {
#if defined(KOVA_DISTANCE_AVX2)
  if (build == KernelBuild::kAvx2) return &internal::dot_x4_avx2;
#endif
  (void)build;
  return &internal::dot_x4_portable;
}

QuadKernel l2_x4_kernel_for(KernelBuild build) {
#if defined(KOVA_DISTANCE_AVX2)
  if (build == KernelBuild::kAvx2) return &internal::l2_squared_x4_avx2;
#endif
  (void)build;
  return &internal::l2_squared_x4_portable;
}

// Declared ahead because the pointers are initialized with the resolvers' addresses and the
// resolvers in turn store into the pointers.
float resolve_dot(const float* a, const float* b, size_t n);
float resolve_l2(const float* a, const float* b, size_t n);

// One pointer per kernel. Each starts at its resolver, which stores the chosen build and
// forwards the call; racing first calls store the same value.
std::atomic<PairKernel> g_dot{&resolve_dot};
std::atomic<PairKernel> g_l2{&resolve_l2};

void resolve_dot_x4(const float* a, const float* const* b, size_t n, float* out);
void resolve_l2_x4(const float* a, const float* const* b, size_t n, float* out);
// Initialized with constant function addresses, so a distance call made from another static
// initializer already finds a callable pointer.
std::atomic<QuadKernel> g_dot_x4{&resolve_dot_x4};
std::atomic<QuadKernel> g_l2_x4{&resolve_l2_x4};

void resolve_dot_x4(const float* a, const float* const* b, size_t n, float* out) {
  const QuadKernel kernel = dot_x4_kernel_for(detected_build());
  // A thread that still loads the resolver after this store merely repeats the work and gets the
  // same kernel.
  g_dot_x4.store(kernel, std::memory_order_release);
  kernel(a, b, n, out);
}

void resolve_l2_x4(const float* a, const float* const* b, size_t n, float* out) {
  const QuadKernel kernel = l2_x4_kernel_for(detected_build());
  g_l2_x4.store(kernel, std::memory_order_release);
  kernel(a, b, n, out);
}

float resolve_dot(const float* a, const float* b, size_t n) {
  const PairKernel kernel = dot_kernel_for(detected_build());
  g_dot.store(kernel, std::memory_order_release);
  return kernel(a, b, n);
}

float resolve_l2(const float* a, const float* b, size_t n) {
  const PairKernel kernel = l2_kernel_for(detected_build());
  g_l2.store(kernel, std::memory_order_release);
  return kernel(a, b, n);
}

// Unequal lengths: both kernels run over the common prefix, so a short second array is never
// read past its end.
size_t common_length(std::span<const float> a, std::span<const float> b) {
  // For example, lengths 40 and 21 give 21.
  return std::min(a.size(), b.size());
}

}  // namespace

float dot_product(std::span<const float> a, std::span<const float> b) {
  return g_dot.load(std::memory_order_acquire)(a.data(), b.data(), common_length(a, b));
}

float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  return g_l2.load(std::memory_order_acquire)(a.data(), b.data(), common_length(a, b));
}

float norm_squared(std::span<const float> v) { return dot_product(v, v); }

void dot_product_x4(std::span<const float> a, const float* const* b, float* out) {
  // Only the length of a is passed on. The bare pointers in b carry no length, so nothing is
  // shortened to a common prefix here, unlike in the single-pair calls.
  g_dot_x4.load(std::memory_order_acquire)(a.data(), b, a.size(), out);
}

void l2_distance_squared_x4(std::span<const float> a, const float* const* b, float* out) {
  g_l2_x4.load(std::memory_order_acquire)(a.data(), b, a.size(), out);
}

float cosine_distance(std::span<const float> q, std::span<const float> v) {
  // For q = (3, 4) and v = (4, 3) the parts are 24, 25 and 25, giving 1 - 24/25 = 0.04. With
  // unequal lengths the first product covers the common prefix, but each norm covers its whole
  // vector.
  return cosine_from_parts(dot_product(q, v), dot_product(q, q), dot_product(v, v));
}

float metric_distance(DistanceMetric m, std::span<const float> q, std::span<const float> v) {
  switch (m) {
    case DistanceMetric::kL2:
      return l2_distance_squared(q, v);
    case DistanceMetric::kCosine:
      return cosine_distance(q, v);
    case DistanceMetric::kNegDot:
      return neg_dot_distance(q, v);
  }
  // Reached only when m holds a value outside the three enumerators, such as a cast from an
  // unknown stored byte.
  throw_assertion_failure("unknown distance metric");
}

// Reads the same cached detection as the resolvers, so the answer is valid even before any kernel
// has been called.
KernelBuild selected_build() { return detected_build(); }

const char* kernel_build_name(KernelBuild build) {
  switch (build) {
    case KernelBuild::kPortable:
      return "portable";
    case KernelBuild::kAvx2:
      return "avx2";
    case KernelBuild::kAvx512:
      return "avx512";
  }
  return "unknown";
}

bool build_available(KernelBuild build) {
  switch (build) {
    case KernelBuild::kPortable:
      return true;
    case KernelBuild::kAvx2:
      // Reports what can run, not what was chosen: on an AVX2 machine the portable build is
      // available too, which lets both be compared there.
      return cpu_has_avx2_fma();
    case KernelBuild::kAvx512:
      return false;  // no AVX-512 build: it could not be faster under the shared order
  }
  return false;
}

float dot_product_with(KernelBuild build, std::span<const float> a, std::span<const float> b) {
  // Must come before the kernel lookup. Otherwise kAvx512 would quietly run the portable kernel,
  // and kAvx2 could execute instructions the processor lacks.
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  return dot_kernel_for(build)(a.data(), b.data(), common_length(a, b));
}

float l2_distance_squared_with(KernelBuild build, std::span<const float> a,
                               std::span<const float> b) {
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  return l2_kernel_for(build)(a.data(), b.data(), common_length(a, b));
}

void dot_product_x4_with(KernelBuild build, std::span<const float> a, const float* const* b,
                         float* out) {
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  dot_x4_kernel_for(build)(a.data(), b, a.size(), out);
}

void l2_distance_squared_x4_with(KernelBuild build, std::span<const float> a, const float* const* b,
                                 float* out) {
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  l2_x4_kernel_for(build)(a.data(), b, a.size(), out);
}

}  // namespace kovadb::distance
