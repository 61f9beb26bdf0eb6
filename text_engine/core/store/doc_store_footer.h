// The 28-byte trailer that closes a document store:
//
//   offset 0  u32 doc-store version (written 2; 1 and 2 are read)
//   offset 4  u64 skip-index offset (= length of the block data)
//   offset 12 u8  compressor code (0 none, 1 lz4)
//   offset 13 15 reserved bytes, written as zeros and ignored when read
#pragma once

#include <array>
#include <cstdint>

#include "text_engine/common/io.h"

namespace brennox::store {

struct DocStoreFooter {
  static constexpr size_t kSizeInBytes = 28;
  // The version this writer produces; version 1 differs only in the unit of stored dates.
  static constexpr uint32_t kCurrentVersion = 2;

  uint32_t doc_store_version = kCurrentVersion;
  uint64_t offset = 0;
  uint8_t compressor_code = 0;

  std::array<uint8_t, kSizeInBytes> to_bytes() const;
  // Reads the three fields without judging them. REQUIRES: exactly 28 bytes.
  static DocStoreFooter from_bytes(common::Bytes bytes);
};

}  // namespace brennox::store
