/*
 * Maps floats to one-byte codes through a scale and an offset, and estimates distances from the
 * codes. Training sorts a sample and takes two percentiles as the ends of the code range;
 * quantising and dequantising apply that line in either direction. A prepared query keeps its
 * codes, norm and code sum, which are combined with the parameters into terms that do not depend
 * on the stored vector. The integer dot product of the codes runs on AVX2 or portable kernels,
 * chosen once per process.
 */
#include "src/compression/scalar.h"

#include <algorithm>
#include <cmath>

#include "src/common/float_order.h"
#include "src/compression/code_dot.h"

namespace kovadb::compression::scalar {
namespace {

// Training looks at no more than this many values.
constexpr uint64_t kMaxSampleValues = 100000;
// A percentile range below this is treated as a constant sample.
constexpr float kMinRange = 1e-7f;
constexpr float kUnitScale = 1.0f / 255.0f;  // 0.003921569

constexpr const char* kNoVectors = "Need at least one vector to train";
constexpr const char* kUnequalDims = "All vectors must have same dimensions";
// Vectors of dimension 0 hold no values to take percentiles of.
constexpr const char* kNoValues = "Need at least one value to train";

// Sample of the values at flat positions 0 .. total-1 (value_at(p)): every value when there
// are at most kMaxSampleValues, else every step-th value, stopped at kMaxSampleValues.
template <typename ValueAt>
std::vector<float> sample_values(uint64_t total, ValueAt value_at) {
  std::vector<float> sample;
  if (total <= kMaxSampleValues) {
    sample.reserve(total);
    for (uint64_t p = 0; p < total; ++p) sample.push_back(value_at(p));
  } else {
    // Integer division rounds down, which keeps k * step below total: 250000 values give step 2,
    // and nothing after position 199998 is sampled.
    const uint64_t step = total / kMaxSampleValues;
    sample.reserve(kMaxSampleValues);
    for (uint64_t k = 0; k < kMaxSampleValues; ++k) sample.push_back(value_at(k * step));
  }
  return sample;
}

// REQUIRES: sample is not empty.
ScalarParams params_from_sample(std::vector<float> sample, uint64_t dims) {
  // NaN sorts after every number, so a NaN in the data cannot break the sort.
  std::sort(sample.begin(), sample.end(), [](float x, float y) { return total_less(x, y); });
  const uint64_t c = sample.size();
  const float cf = static_cast<float>(c);
  // 1000 values give indexes 10 and 990, so outliers do not stretch the range. The bound c - 1
  // keeps both indexes inside the sample.
  const uint64_t lo_index = std::min<uint64_t>(c - 1, static_cast<uint64_t>(cf * 0.01f));
  const uint64_t hi_index = std::min<uint64_t>(c - 1, static_cast<uint64_t>(cf * 0.99f));
  const float lo = sample[lo_index];
  const float hi = sample[hi_index];
  const float range = hi - lo;

  ScalarParams params;
  params.dims = dims;
  // A constant sample would give scale 0, and quantising divides by the scale. A range one unit
  // wide is centred on the value instead, which puts it near the middle of the codes.
  if (range < kMinRange) {
    params.scale = kUnitScale;
    params.offset = lo - 0.5f;
  } else {
    params.scale = range / 255.0f;
    params.offset = lo;
  }
  return params;
}

struct Kernels {
  CodeDotKernel dot;
  CodeDotX4Kernel dot_x4;
};

Kernels pick_kernels() {
#if defined(KOVA_COMPRESSION_AVX2)
  // Needed before __builtin_cpu_supports() in case a static initialiser gets here before the
  // runtime has detected the processor.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2"))
    return {&internal::code_dot_avx2, &internal::code_dot_x4_avx2};
#endif
  return {&internal::code_dot_portable, &internal::code_dot_x4_portable};
}

const Kernels& kernels() {
  // Initialisation of a local static runs once even when several threads make the first call.
  static const Kernels k = pick_kernels();
  return k;
}

}  // namespace

namespace internal {

// A product is at most 65025, so the sum is exact up to 66051 bytes and wraps modulo 2^32 beyond
// that.
uint32_t code_dot_portable(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(a[i]) * b[i];
  return sum;
}

void code_dot_x4_portable(const uint8_t* a, const uint8_t* const* b, size_t n, uint32_t* out) {
  for (size_t k = 0; k < 4; ++k) out[k] = code_dot_portable(a, b[k], n);
}

}  // namespace internal

Result<ScalarParams, std::string> ScalarParams::train_with_percentiles(
    std::span<const std::vector<float>> vectors) {
  if (vectors.empty()) return unexpected(std::string(kNoVectors));
  const uint64_t dims = vectors[0].size();
  for (const auto& v : vectors) {
    if (v.size() != dims) return unexpected(std::string(kUnequalDims));
  }
  if (dims == 0) return unexpected(std::string(kNoValues));
  const uint64_t total = vectors.size() * dims;
  // Flat position p is value p % dims of vector p / dims: with dims 3, position 7 is value 1 of
  // vector 2. The equal lengths checked above keep this in bounds.
  return params_from_sample(
      sample_values(total, [&](uint64_t p) { return vectors[p / dims][p % dims]; }), dims);
}

Result<ScalarParams, std::string> ScalarParams::train_with_percentiles_flat(
    std::span<const float> flat, size_t dims) {
  if (dims == 0) return unexpected(std::string(kNoValues));
  if (flat.empty()) return unexpected(std::string(kNoVectors));
  if (flat.size() % dims != 0) return unexpected(std::string(kUnequalDims));
  return params_from_sample(sample_values(flat.size(), [&](uint64_t p) { return flat[p]; }), dims);
}

// inv_scale is 1 / scale, passed in so that a loop divides once. With scale 0.5 and offset -10,
// 3.3 becomes 26.6 and then code 27, which dequantises to 3.5. Values outside the trained range
// clamp to code 0 or 255; a NaN fails both comparisons and reaches the cast.
uint8_t ScalarParams::quantize_value(float x, float inv_scale) const {
  float v = (x - offset) * inv_scale;
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  // std::round rounds halfway cases away from zero; a NaN saturates to 0.
  const uint32_t code = saturating_cast<uint32_t>(std::round(v));
  return static_cast<uint8_t>(std::min<uint32_t>(code, 255));
}

std::vector<uint8_t> ScalarParams::quantize(std::span<const float> v) const {
  std::vector<uint8_t> codes(v.size());
  quantize_into(v, codes.data());
  return codes;
}

void ScalarParams::quantize_into(std::span<const float> v, uint8_t* out) const {
  const float inv_scale = 1.0f / scale;
  for (size_t i = 0; i < v.size(); ++i) out[i] = quantize_value(v[i], inv_scale);
}

float ScalarParams::dequantize_value(uint8_t c) const {
  // Separate multiply and add: the tree is compiled without contraction.
  const float scaled = scale * static_cast<float>(c);
  return offset + scaled;
}

std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> out(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) out[i] = dequantize_value(codes[i]);
  return out;
}

PreparedQuery PreparedQuery::make(const ScalarParams& params, std::span<const float> query) {
  PreparedQuery q;
  q.codes = params.quantize(query);
  // The norm is the sum of squares of the original floats, without a square root. An empty query
  // leaves -0.0, which compares equal to 0.
  float norm = -0.0f;
  for (float x : query) norm = norm + x * x;
  q.norm = norm;
  q.code_sum = scalar::code_sum(q.codes);
  return q;
}

uint32_t code_dot(const uint8_t* a, const uint8_t* b, size_t n) { return kernels().dot(a, b, n); }

CodeDotKernel code_dot_kernel() { return kernels().dot; }

CodeDotX4Kernel code_dot_x4_kernel() { return kernels().dot_x4; }

namespace {

// The terms without the kernels: a single estimate calls code_dot itself.
Sq8QueryTerms parameter_terms(const ScalarParams& params, const PreparedQuery& q) {
  const float s = params.scale;
  const float o = params.offset;
  Sq8QueryTerms t;
  t.codes = q.codes.data();
  t.dims = q.codes.size();
  t.ss = s * s;
  t.so = s * o;
  t.t3 = (o * o) * static_cast<float>(params.dims);
  t.norm = q.norm;
  t.code_sum = q.code_sum;
  return t;
}

}  // namespace

Sq8QueryTerms Sq8QueryTerms::make(const ScalarParams& params, const PreparedQuery& q) {
  Sq8QueryTerms t = parameter_terms(params, q);
  t.dot = code_dot_kernel();
  t.dot_x4 = code_dot_x4_kernel();
  return t;
}

// Reads as many bytes from codes as the query has codes, so the stored vector must be at least
// that long and quantised with the same params.
float sq8_distance(const ScalarParams& params, const PreparedQuery& q, const uint8_t* codes,
                   float norm, uint32_t code_sum) {
  const Sq8QueryTerms t = parameter_terms(params, q);
  return t.from_dot(code_dot(q.codes.data(), codes, q.codes.size()), norm, code_sum);
}

// Sums the squares of the values the codes decode to, so the result includes the rounding of
// quantisation, unlike PreparedQuery's norm.
float dequantized_norm(const ScalarParams& params, std::span<const uint8_t> codes) {
  float norm = -0.0f;
  for (uint8_t c : codes) {
    const float x = params.dequantize_value(c);
    norm = norm + x * x;
  }
  return norm;
}

// Exact up to 16843009 codes of 255, and modulo 2^32 beyond.
uint32_t code_sum(std::span<const uint8_t> codes) {
  uint32_t sum = 0;
  for (uint8_t c : codes) sum += c;
  return sum;
}

}  // namespace kovadb::compression::scalar
