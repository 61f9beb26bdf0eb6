// Builds of the u32 code dot product behind the dispatcher in scalar.cc. The sum is taken
// modulo 2^32, so every build returns the same value whatever its order.
//
// Kept free of inline functions: the AVX2 file is compiled with wider instruction sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovadb::compression::scalar::internal {

// REQUIRES: a and b each hold n bytes.
uint32_t code_dot_portable(const uint8_t* a, const uint8_t* b, size_t n);
// Four dots of a with b[0] .. b[3] into out[0, 4). REQUIRES: each array holds n bytes.
void code_dot_x4_portable(const uint8_t* a, const uint8_t* const* b, size_t n, uint32_t* out);

#if defined(KOVA_COMPRESSION_AVX2)
// REQUIRES: as above, and the processor supports AVX2.
uint32_t code_dot_avx2(const uint8_t* a, const uint8_t* b, size_t n);
void code_dot_x4_avx2(const uint8_t* a, const uint8_t* const* b, size_t n, uint32_t* out);
#endif

}  // namespace kovadb::compression::scalar::internal
