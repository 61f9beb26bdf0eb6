// Nanoseconds per call of the f32 distance kernels (the dispatched build and the portable
// build) and of the SQ8 quantised distance, at common embedding sizes.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/compression/scalar.h"
#include "src/distance/ops.h"

namespace {

using kovadb::distance::KernelBuild;
namespace distance = kovadb::distance;
namespace scalar = kovadb::compression::scalar;

// The generator is seeded by the caller, so the same d and seed give the same components, each in
// [-1, 1), and every run measures the same input.
std::vector<float> random_vector(size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = u(rng);
  return v;
}

// Writes the build's name beside the timing. The dispatched benchmarks pass selected_build(), so
// their rows show which kernel was chosen on the machine at hand.
void label(benchmark::State& state, KernelBuild build) {
  state.SetLabel(distance::kernel_build_name(build));
}

void BM_DotDispatched(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const auto a = random_vector(d, 1);
  const auto b = random_vector(d, 2);
  // The result is otherwise unused; without DoNotOptimize the compiler could drop the call and the
  // loop would time nothing.
  for (auto _ : state) benchmark::DoNotOptimize(distance::dot_product(a, b));
  label(state, distance::selected_build());
}

void BM_DotPortable(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const auto a = random_vector(d, 1);
  const auto b = random_vector(d, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance::dot_product_with(KernelBuild::kPortable, a, b));
  }
  label(state, KernelBuild::kPortable);
}

void BM_L2Dispatched(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const auto a = random_vector(d, 1);
  const auto b = random_vector(d, 2);
  for (auto _ : state) benchmark::DoNotOptimize(distance::l2_distance_squared(a, b));
  label(state, distance::selected_build());
}

void BM_L2Portable(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const auto a = random_vector(d, 1);
  const auto b = random_vector(d, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance::l2_distance_squared_with(KernelBuild::kPortable, a, b));
  }
  label(state, KernelBuild::kPortable);
}

// The quantised distance between a prepared query and one stored vector's codes.
void BM_Sq8Distance(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  std::vector<std::vector<float>> sample;
  // Seeds 100 to 355 give 256 distinct training vectors, none of them sharing a seed with the
  // query (3). The stored vector, sample[0], is one of the vectors the parameters were trained on.
  for (uint32_t i = 0; i < 256; ++i) sample.push_back(random_vector(d, 100 + i));
  const scalar::ScalarParams params = scalar::ScalarParams::train_with_percentiles(sample).value();
  const std::vector<uint8_t> codes = params.quantize(sample[0]);
  // The norm, the code sum and the prepared query are computed once, ahead of the loop, so the
  // time per iteration is that of sq8_distance alone.
  const float norm = scalar::dequantized_norm(params, codes);
  const uint32_t sum = scalar::code_sum(codes);
  const scalar::PreparedQuery query = scalar::PreparedQuery::make(params, random_vector(d, 3));
  for (auto _ : state) {
    benchmark::DoNotOptimize(scalar::sq8_distance(params, query, codes.data(), norm, sum));
  }
}

// Starts without an arrow because each use supplies it: BENCHMARK(f)->KOVA_DIMS registers four
// runs of f, and state.range(0) is the dimension in each.
#define KOVA_DIMS Arg(128)->Arg(384)->Arg(768)->Arg(1536)
BENCHMARK(BM_DotDispatched)->KOVA_DIMS;
BENCHMARK(BM_DotPortable)->KOVA_DIMS;
BENCHMARK(BM_L2Dispatched)->KOVA_DIMS;
BENCHMARK(BM_L2Portable)->KOVA_DIMS;
BENCHMARK(BM_Sq8Distance)->KOVA_DIMS;

}  // namespace
