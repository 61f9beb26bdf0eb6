/*
 * Converts KovaHeader to and from its fixed block at matching byte offsets, so a field moved in
 * one function must move in the other; reading checks the magic first and then replaces unknown
 * mode and metric bytes by defaults.
 */
#include "src/kova/header.h"

#include <cstring>

#include "src/kova/errors.h"

namespace kovadb::kova {

std::array<uint8_t, kHeaderBytes> KovaHeader::to_bytes() const {
  // Zero-filled first, so the gaps at 22 and 36 and everything from 48 on are written as zeros.
  std::array<uint8_t, kHeaderBytes> b{};
  std::memcpy(b.data(), kHeaderMagic, sizeof kHeaderMagic);
  store_le<uint32_t>(b.data() + 4, version);
  store_le<uint32_t>(b.data() + 8, dimensions);
  store_le<uint64_t>(b.data() + 12, count);
  b[20] = quantization_mode;
  b[21] = metric;
  store_le<uint32_t>(b.data() + 24, hnsw_m);
  store_le<uint32_t>(b.data() + 28, hnsw_ef_construction);
  store_le<uint32_t>(b.data() + 32, hnsw_ef_search);
  store_le<uint64_t>(b.data() + 40, reserved);
  return b;
}

Result<KovaHeader, IoError> KovaHeader::from_bytes(ByteSpan b) {
  // The size is tested before memcmp, which keeps the loads below inside the span.
  if (b.size() < kHeaderBytes || std::memcmp(b.data(), kHeaderMagic, sizeof kHeaderMagic) != 0)
    return unexpected(invalid_data(msg::kBadMagic));
  KovaHeader h;
  h.version = load_le<uint32_t>(b.data() + 4);
  h.dimensions = load_le<uint32_t>(b.data() + 8);
  h.count = load_le<uint64_t>(b.data() + 12);
  h.quantization_mode = b[20] <= 3 ? b[20] : kQuantizationNone;
  h.metric = metric_from_byte(b[21]);
  h.hnsw_m = load_le<uint32_t>(b.data() + 24);
  h.hnsw_ef_construction = load_le<uint32_t>(b.data() + 28);
  h.hnsw_ef_search = load_le<uint32_t>(b.data() + 32);
  h.reserved = load_le<uint64_t>(b.data() + 40);
  return h;
}

}  // namespace kovadb::kova
