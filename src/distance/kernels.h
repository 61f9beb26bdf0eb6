// The per-build kernel entry points behind the dispatcher in ops.cc. Each build sums in the
// same order, described in kernels_portable.cc, so all builds return the same bits.
//
// Kept free of inline functions and standard headers with inline code: the AVX2 file is
// compiled with wider instruction sets, and an inline function instantiated there could be
// picked by the linker for every caller.
#pragma once

#include <cstddef>

namespace kovadb::distance::internal {

// REQUIRES: a and b each hold n floats.
float dot_portable(const float* a, const float* b, size_t n);
float l2_squared_portable(const float* a, const float* b, size_t n);
// out[j] = the pair kernel of (a, b[j]) for j in [0, 4). REQUIRES: a and every b[j] hold n
// floats.
void dot_x4_portable(const float* a, const float* const* b, size_t n, float* out);
void l2_squared_x4_portable(const float* a, const float* const* b, size_t n, float* out);

#if defined(KOVA_DISTANCE_AVX2)
// REQUIRES: as above, and the processor supports AVX2 and FMA.
float dot_avx2(const float* a, const float* b, size_t n);
float l2_squared_avx2(const float* a, const float* b, size_t n);
void dot_x4_avx2(const float* a, const float* const* b, size_t n, float* out);
void l2_squared_x4_avx2(const float* a, const float* const* b, size_t n, float* out);
#endif

}  // namespace kovadb::distance::internal
