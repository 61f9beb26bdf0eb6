#include "src/distance/ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "src/common/check.h"
#include "src/distance/kernels.h"

namespace kovadb::distance {
namespace {

using PairKernel = float (*)(const float*, const float*, size_t);

bool cpu_has_avx2_fma() {
#if defined(KOVA_DISTANCE_AVX2)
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

float resolve_dot(const float* a, const float* b, size_t n);
float resolve_l2(const float* a, const float* b, size_t n);

// One pointer per kernel. Each starts at its resolver, which stores the chosen build and
// forwards the call; racing first calls store the same value.
std::atomic<PairKernel> g_dot{&resolve_dot};
std::atomic<PairKernel> g_l2{&resolve_l2};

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

float cosine_distance(std::span<const float> q, std::span<const float> v) {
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
  throw_assertion_failure("unknown distance metric");
}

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
      return cpu_has_avx2_fma();
    case KernelBuild::kAvx512:
      return false;  // no AVX-512 build: it could not be faster under the shared order
  }
  return false;
}

float dot_product_with(KernelBuild build, std::span<const float> a, std::span<const float> b) {
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  return dot_kernel_for(build)(a.data(), b.data(), common_length(a, b));
}

float l2_distance_squared_with(KernelBuild build, std::span<const float> a,
                               std::span<const float> b) {
  KOVA_CHECK(build_available(build), "kernel build not available on this processor");
  return l2_kernel_for(build)(a.data(), b.data(), common_length(a, b));
}

}  // namespace kovadb::distance
