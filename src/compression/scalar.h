// 8-bit scalar quantisation: one scale and offset shared by every component of every vector
// of a storage, trained from the 1st and 99th percentiles of a sample of the first vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"

namespace kovadb::compression::scalar {

struct ScalarParams {
  uint64_t dims = 0;
  float scale = 1.0f / 255.0f;  // width of one code step
  float offset = 0.0f;          // the float that code 0 stands for

  // Trains on vectors (each of the first vector's length). Errors: "Need at least one vector
  // to train", "All vectors must have same dimensions", and "Need at least one value to
  // train" for vectors of dimension 0 (there is nothing to take percentiles of).
  static Result<ScalarParams, std::string> train_with_percentiles(
      std::span<const std::vector<float>> vectors);
  // Same, over vectors of length dims laid out contiguously. dims 0 gives "Need at least one
  // value to train"; a length that is not a multiple of dims gives the dimensions message.
  static Result<ScalarParams, std::string> train_with_percentiles_flat(std::span<const float> flat,
                                                                       size_t dims);

  uint8_t quantize_value(float x, float inv_scale) const;
  std::vector<uint8_t> quantize(std::span<const float> v) const;
  // REQUIRES: out holds v.size() bytes.
  void quantize_into(std::span<const float> v, uint8_t* out) const;
  float dequantize_value(uint8_t c) const;
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
};

// A query made ready for quantised distances against one storage.
struct PreparedQuery {
  std::vector<uint8_t> codes;
  float norm = 0.0f;      // ordered sum of q*q over the float query, from -0.0
  uint32_t code_sum = 0;  // sum of codes

  static PreparedQuery make(const ScalarParams& params, std::span<const float> query);
};

// u32 dot product of two code arrays over the first min(len) positions, modulo 2^32.
uint32_t code_dot(const uint8_t* a, const uint8_t* b, size_t n);

// The code dot of the best build for this processor, a[0, n) with b[0, n).
using CodeDotKernel = uint32_t (*)(const uint8_t* a, const uint8_t* b, size_t n);
// Four code dots of one array a[0, n) with b[0][0, n) .. b[3][0, n) into out[0, 4).
using CodeDotX4Kernel = void (*)(const uint8_t* a, const uint8_t* const* b, size_t n,
                                 uint32_t* out);
// Both picked once for the process; callers that score many vectors keep the pointers.
CodeDotKernel code_dot_kernel();
CodeDotX4Kernel code_dot_x4_kernel();

// One prepared query's share of sq8_distance, worked out once for many stored vectors: the
// products of the parameters and the kernels. from_dot gives the bits sq8_distance gives.
struct Sq8QueryTerms {
  const uint8_t* codes = nullptr;  // the query's codes, borrowed
  size_t dims = 0;                 // number of query codes
  float ss = 0.0f;                 // scale * scale
  float so = 0.0f;                 // scale * offset
  float t3 = 0.0f;                 // (offset * offset) * params.dims
  float norm = 0.0f;               // the query's norm
  uint32_t code_sum = 0;           // the query's code sum
  CodeDotKernel dot = nullptr;
  CodeDotX4Kernel dot_x4 = nullptr;

  // Borrows q.codes: q must outlive the terms and keep its codes.
  static Sq8QueryTerms make(const ScalarParams& params, const PreparedQuery& q);

  // The estimate to a stored vector whose codes have dot product `code_dot` with the query's.
  float from_dot(uint32_t code_dot, float v_norm, uint32_t v_code_sum) const {
    const uint32_t sum_bits = code_sum + v_code_sum;  // wraps modulo 2^32
    const float sum = static_cast<float>(static_cast<int32_t>(sum_bits));
    const float t1 = ss * static_cast<float>(code_dot);
    const float t2 = so * sum;
    const float cross = t3 + (t1 + t2);
    const float n = norm + v_norm;
    return n - (cross + cross);
  }
};

// The quantised squared-L2 estimate between a prepared query and a stored vector with codes c,
// squared dequantised norm `norm` and code sum `code_sum`.
// REQUIRES: codes holds at least q.codes.size() bytes.
float sq8_distance(const ScalarParams& params, const PreparedQuery& q, const uint8_t* codes,
                   float norm, uint32_t code_sum);

// Squared norm of the dequantised form of codes, ordered from -0.0 without fusion.
float dequantized_norm(const ScalarParams& params, std::span<const uint8_t> codes);
uint32_t code_sum(std::span<const uint8_t> codes);

}  // namespace kovadb::compression::scalar
