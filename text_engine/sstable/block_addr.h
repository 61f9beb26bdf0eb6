// Block addresses of a sorted string table and their compact store: groups of 128 blocks,
// each a 36-byte record and the bit-packed deviations of the blocks' starts and first
// ordinals from a fitted line.
//
// Record: u64 offset into the packed bytes, u64 S (first block's start), u64 O (its first
// ordinal), u32 start slope, u32 ordinal slope, u8 ordinal width, u8 start width, u16 n - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::sstable {

using common::ByteRange;
using common::Bytes;

// A block's byte range (from its length field to just past its last key byte) and the
// ordinal of its first key.
struct BlockAddr {
  ByteRange range;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

struct BlockAddrBlockMetadata {
  static constexpr size_t kBytes = 36;

  uint64_t offset = 0;
  uint64_t ref_start = 0;
  uint64_t ref_ordinal = 0;
  uint32_t range_start_slope = 0;
  uint32_t first_ordinal_slope = 0;
  uint8_t first_ordinal_nbits = 0;
  uint8_t range_start_nbits = 0;
  uint16_t block_len_minus_one = 0;  // n - 1

  void serialize_into(std::vector<uint8_t>& out) const;
  static BlockAddrBlockMetadata deserialize(const uint8_t* p);
  // Bytes of packed data the group needs.
  uint64_t num_packed_bytes() const;
  // The address of block j of the group, or none when j is past the group or the data is
  // too short.
  std::optional<BlockAddr> deserialize_block_addr(Bytes data, uint64_t j) const;
  // The first ordinal of block j (1 <= j < n), relative to ref_ordinal.
  uint64_t relative_ordinal(Bytes data, uint64_t j) const;
};

class BlockAddrStoreWriter {
 public:
  static constexpr size_t kGroupLen = 128;

  BlockAddrStoreWriter() { pending_.reserve(kGroupLen); }
  void write_block_meta(const BlockAddr& addr);
  void flush_block();

  const std::vector<uint8_t>& metadata() const { return metadata_; }
  const std::vector<uint8_t>& packed() const { return packed_; }

 private:
  std::vector<uint8_t> metadata_;
  std::vector<uint8_t> packed_;
  std::vector<BlockAddr> pending_;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  // Checks every group record (widths, offsets, group sizes) against the packed bytes, so
  // that later lookups read only inside them.
  static common::IoResult<BlockAddrStore> open(common::SharedBytes metadata,
                                               common::SharedBytes packed);

  size_t num_groups() const { return metadata_.size() / BlockAddrBlockMetadata::kBytes; }
  uint64_t num_blocks() const { return num_blocks_; }
  BlockAddrBlockMetadata group(size_t g) const;
  // Block number -> address; none past the last block.
  std::optional<BlockAddr> get(uint64_t block) const;
  // The block holding the ordinal (the last block for ordinals past the end).
  uint64_t locate_with_ord(uint64_t ordinal) const;

 private:
  Bytes group_data(const BlockAddrBlockMetadata& m) const {
    return packed_.as_slice().subspan(m.offset);
  }

  common::SharedBytes metadata_;
  common::SharedBytes packed_;
  uint64_t num_blocks_ = 0;
};

}  // namespace brennox::sstable
