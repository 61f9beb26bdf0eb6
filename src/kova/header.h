// KovaHeader: the fixed 4096-byte block at the start of the data file, written once when the
// file is created.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"

namespace kovadb::kova {

// Layout, little-endian:
//   [0] "KOVA"  [4] u32 version  [8] u32 dimensions  [12] u64 count  [20] u8 quantization
//   [21] u8 metric  [22..24) zero  [24] u32 hnsw_m  [28] u32 hnsw_ef_construction
//   [32] u32 hnsw_ef_search  [36..40) zero  [40] u64 reserved  [48..4096) zero
inline constexpr size_t kHeaderBytes = 4096;
inline constexpr char kHeaderMagic[4] = {'K', 'O', 'V', 'A'};  // the first four bytes
inline constexpr uint32_t kFormatVersion = 1;

// Metric bytes as stored in the header and the configuration.
inline constexpr uint8_t kMetricL2 = 0;
inline constexpr uint8_t kMetricCosine = 1;
inline constexpr uint8_t kMetricNegativeInnerProduct = 2;

// Quantization mode bytes; 1 is 8-bit scalar quantisation.
inline constexpr uint8_t kQuantizationNone = 0;
inline constexpr uint8_t kQuantizationScalar8 = 1;

// The metric a stored byte names: 1 and 2 as they are, anything else L2.
inline uint8_t metric_from_byte(uint8_t b) {
  return b == kMetricCosine || b == kMetricNegativeInnerProduct ? b : kMetricL2;
}

struct KovaHeader {
  uint32_t version = kFormatVersion;
  uint32_t dimensions = 0;
  uint64_t count = 0;
  uint8_t quantization_mode = kQuantizationNone;
  uint8_t metric = kMetricL2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  uint64_t reserved = 0;  // read and carried, never used

  std::array<uint8_t, kHeaderBytes> to_bytes() const;
  // Reads a header; a quantization mode above 3 reads as 0 and a metric other than 1 or 2 as
  // L2. Fails with the invalid-data error "Invalid magic bytes" when `bytes` do not start
  // with "KOVA" or are shorter than a header.
  static Result<KovaHeader, IoError> from_bytes(ByteSpan bytes);
};

}  // namespace kovadb::kova
