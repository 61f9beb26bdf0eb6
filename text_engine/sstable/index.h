// The block index of a sorted string table: which block may hold a key, which block holds an
// ordinal. Current tables store a transducer map (index key of block i -> i) followed by the
// block-address store; tables of fewer than two blocks have no index; an older layout keeps
// the index as a second run of blocks.
//
// Thread safety: an opened index is immutable and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/fst/fst.h"
#include "text_engine/sstable/block_addr.h"

namespace brennox::sstable {

using common::IoResult;

struct BlockMeta {
  // The block's last key, or a shortened key between it and the next block's first key.
  std::vector<uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

class SSTableIndexBuilder {
 public:
  void add_block(Bytes index_key, ByteRange range, uint64_t first_ordinal);
  // Shortens the last block's index key against the next block's first key. REQUIRES: the
  // index key is less than next_key ("assertion failed: &left[..] < right").
  void shorten_last_block_key_given_next_key(Bytes next_key);
  // Writes the index (without its trailing length) and returns the map's byte length; with
  // fewer than two blocks it writes nothing and returns 0.
  IoResult<uint64_t> serialize(common::ByteSink& output) const;

  const std::vector<BlockMeta>& blocks() const { return blocks_; }
  bool is_empty() const { return blocks_.empty(); }

 private:
  std::vector<BlockMeta> blocks_;
};

// Shortens `left` in place so that it stays greater than or equal to its old value and less
// than `right`.
void shorten_index_key(std::vector<uint8_t>& left, Bytes right);

class SSTableIndexV3 {
 public:
  // bytes: the index section without its trailing length; fst_len: that length.
  static IoResult<SSTableIndexV3> load(common::SharedBytes bytes, uint64_t fst_len);

  IoResult<std::optional<uint64_t>> locate_with_key(Bytes key) const;
  uint64_t locate_with_ord(uint64_t ordinal) const { return store_.locate_with_ord(ordinal); }
  std::optional<BlockAddr> get_block(uint64_t block) const { return store_.get(block); }
  uint64_t num_blocks() const { return store_.num_blocks(); }

 private:
  std::shared_ptr<const fst::Fst> fst_;
  BlockAddrStore store_;
};

namespace sstable_index_v2 {

class SSTableIndex {
 public:
  static IoResult<SSTableIndex> load(common::SharedBytes bytes);

  std::optional<uint64_t> locate_with_key(Bytes key) const;
  uint64_t locate_with_ord(uint64_t ordinal) const;
  std::optional<BlockAddr> get_block(uint64_t block) const;
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

}  // namespace sstable_index_v2

// An opened index in one of its three forms.
class SSTableIndex {
 public:
  static SSTableIndex single_block(BlockAddr addr) { return SSTableIndex(addr); }
  static SSTableIndex v2(sstable_index_v2::SSTableIndex index) {
    return SSTableIndex(std::move(index));
  }
  static SSTableIndex v3(SSTableIndexV3 index) { return SSTableIndex(std::move(index)); }

  bool is_single_block() const { return std::holds_alternative<BlockAddr>(v_); }
  // The only block that may hold the key, or none (past every index key).
  IoResult<std::optional<uint64_t>> locate_with_key(Bytes key) const;
  uint64_t locate_with_ord(uint64_t ordinal) const;
  std::optional<BlockAddr> get_block(uint64_t block) const;
  IoResult<std::optional<BlockAddr>> get_block_with_key(Bytes key) const;

 private:
  template <typename T>
  explicit SSTableIndex(T v) : v_(std::move(v)) {}

  std::variant<sstable_index_v2::SSTableIndex, SSTableIndexV3, BlockAddr> v_;
};

}  // namespace brennox::sstable
